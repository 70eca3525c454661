// SPDX-License-Identifier: Apache-2.0
// Proxy choice, following libcurl's reading of the environment.
#include "quonserver/net/proxy_route.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <boost/url/parse.hpp>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "quonserver/text/url_text.h"

namespace quonserver::net {

namespace {

// libcurl's port for a proxy URL without one.
constexpr std::uint16_t kDefaultProxyPort = 1080;

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters for each 3 bytes, rounded up, plus a NUL: 5 bytes need
  // 4*((5+2)/3)+1 = 9; the resize then drops the NUL, leaving 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// An address in binary form, with its length in bits; nullopt for a name.
struct Address {
  // Room for an IPv6 address; an IPv4 one fills only the first 4 bytes.
  std::array<unsigned char, 16> bytes{};
  int bits = 0;
};

// Tries IPv4, then IPv6; a name such as "proxy.example" fails both and gives nullopt.
std::optional<Address> addressOf(const std::string& text) {
  Address a;
  if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
    a.bits = 32;
    return a;
  }
  if (::inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
    a.bits = 128;
    return a;
  }
  return std::nullopt;
}

// `entry` is an address or a CIDR block ("10.0.0.0/8") of the same family that holds `host`.
bool addressMatches(const Address& host, std::string_view entry) {
  std::string text(entry);
  int bits = 0;
  if (auto slash = text.find('/'); slash != std::string::npos) {
    auto [end, ec] = std::from_chars(text.data() + slash + 1, text.data() + text.size(), bits);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    text.erase(slash);
  }
  auto block = addressOf(text);
  // An entry of the other family never matches, so an IPv6 block cannot exempt an IPv4 host.
  if (!block || block->bits != host.bits) return false;
  if (bits <= 0 || bits > host.bits) bits = host.bits;
  // For /20: whole = 2 and rest = 4, so the first two bytes must be equal and then the top four
  // bits of the third.
  const int whole = bits / 8, rest = bits % 8;
  if (std::memcmp(block->bytes.data(), host.bytes.data(), static_cast<std::size_t>(whole)) != 0)
    return false;
  if (rest == 0) return true;
  // Shifting 0xFF left by 8 - rest and cutting it to a byte keeps the top `rest` bits; rest 4
  // gives 0xF0.
  const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (block->bytes[whole] & mask) == (host.bytes[whole] & mask);
}

bool nameMatches(std::string_view host, std::string_view entry) {
  if (entry.starts_with('.')) entry.remove_prefix(1);
  // An entry that is only "." is empty once the dot is gone, and it matches nothing.
  if (entry.empty() || entry.size() > host.size()) return false;
  if (entry.size() == host.size()) return text::equalsIgnoringCase(entry, host);
  // A suffix counts only at a label boundary: "example.com" matches "a.example.com" but not
  // "badexample.com".
  return host[host.size() - entry.size() - 1] == '.' &&
         text::equalsIgnoringCase(host.substr(host.size() - entry.size()), entry);
}

// The variable that decides, and its value: the first one set.
std::optional<std::pair<std::string, std::string>> firstSet(
    const Environment& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // A variable set to the empty string still counts as set, so it decides; proxyFor then treats
    // it as no proxy.
    if (const char* value = env(name)) return std::make_pair(std::string(name), std::string(value));
  }
  return std::nullopt;
}

[[noreturn]] void unusable(const std::string& variable, const std::string& value,
                           const std::string& why) {
  throw std::invalid_argument("proxy " + text::urlForLog(value) + " from " + variable + ": " + why);
}

ProxyRoute parseProxy(const std::string& variable, const std::string& value) {
  // libcurl takes "host:port" as an http:// proxy.
  const std::string url = value.find("://") == std::string::npos ? "http://" + value : value;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) unusable(variable, value, "not a URL (a bad %-escape or character)");
  const auto& u = *parsed;
  if (!text::equalsIgnoringCase(u.scheme(), "http"))
    unusable(variable, value, "only http:// proxies are supported");
  if (u.encoded_host().empty()) unusable(variable, value, "no host");
  ProxyRoute route;
  // Unlike `shown`, this is the host without the brackets of an IPv6 literal, ready to resolve.
  route.host = u.host_address();
  route.port = kDefaultProxyPort;
  if (u.has_port()) {
    auto port = text::portNumber(u.port());
    if (!port) unusable(variable, value, "a bad port");
    route.port = *port;
  }
  // The user and password are decoded from their %-escapes, joined by ':' and base64-encoded; they
  // go only into `authorization`.
  if (u.has_userinfo()) route.authorization = "Basic " + base64(u.user() + ":" + u.password());
  // Built from the encoded host and the port alone, so the user-info never reaches a record.
  route.shown = "http://" + std::string(u.encoded_host()) + ":" + std::to_string(route.port);
  return route;
}

}  // namespace

bool exemptFromProxy(std::string_view host, std::string_view noProxy) {
  if (noProxy.empty()) return false;
  // Only a list that is exactly "*" exempts every host; a "*" among other entries is matched like
  // any other name.
  if (noProxy == "*") return true;
  std::string name(host);
  std::optional<Address> address = addressOf(name);
  // "printer.example.com." loses its final dot, so it matches the entry "example.com".
  if (!address && name.ends_with('.')) name.pop_back();
  std::size_t at = 0;
  while (at < noProxy.size()) {
    // Commas, spaces and tabs separate entries in any run: "a, b" gives "a" and "b".
    at = noProxy.find_first_not_of(", \t", at);
    if (at == std::string_view::npos) break;
    auto end = noProxy.find_first_of(", \t", at);
    std::string_view entry = noProxy.substr(at, end == std::string_view::npos ? end : end - at);
    at = end == std::string_view::npos ? noProxy.size() : end;
    if (address ? addressMatches(*address, entry) : nameMatches(name, entry)) return true;
  }
  return false;
}

const Environment& processEnvironment() {
  // A single function object, made on the first call and kept for the life of the process.
  static const Environment env = [](const char* name) { return std::getenv(name); };
  return env;
}

std::optional<ProxyRoute> proxyFor(bool secure, std::string_view host, const Environment& env) {
  // Plain traffic to this machine carries secrets (the "server" key allows http:// only there):
  // through a proxy they would leave it in clear.
  if (!secure && text::isLoopbackHost(host)) return std::nullopt;
  // libcurl never reads HTTP_PROXY: a CGI environment fills it from a request's Proxy: header.
  auto chosen = secure ? firstSet(env, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                       : firstSet(env, {"http_proxy", "all_proxy", "ALL_PROXY"});
  // An empty value means a direct connection, decided before no_proxy is read.
  if (!chosen || chosen->second.empty()) return std::nullopt;
  // no_proxy is read before the proxy URL is parsed, so an exempted host never throws for a proxy
  // value that cannot be used.
  if (auto noProxy = firstSet(env, {"no_proxy", "NO_PROXY"});
      noProxy && exemptFromProxy(host, noProxy->second))
    return std::nullopt;
  return parseProxy(chosen->first, chosen->second);
}

}  // namespace quonserver::net
