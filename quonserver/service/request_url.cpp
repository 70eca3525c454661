// URL preparation for requests.
#include "quonserver/service/request_url.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "quonserver/service/form_encoding.h"
#include "quonserver/service/service_errors.h"

namespace quonserver::service {

namespace {

constexpr std::string_view kHex = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX of unreserved characters; nullopt when a '%' is followed by two letters or
// digits that are not hex.
std::optional<std::string> unquoteUnreserved(std::string_view uri) {
  std::string out;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] != '%' || i + 2 >= uri.size()) {
      out += uri[i];
      continue;
    }
    char a = uri[i + 1], b = uri[i + 2];
    if (!std::isalnum(static_cast<unsigned char>(a)) ||
        !std::isalnum(static_cast<unsigned char>(b))) {
      out += '%';
      continue;
    }
    int hi = hexValue(a), lo = hexValue(b);
    if (hi < 0 || lo < 0) return std::nullopt;
    auto c = static_cast<unsigned char>(hi * 16 + lo);
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
      i += 2;
    } else {
      out += '%';
    }
  }
  return out;
}

std::string quote(std::string_view s, std::string_view safe) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' ||
        safe.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string requoteUri(std::string_view uri) {
  if (auto unquoted = unquoteUnreserved(uri)) return quote(*unquoted, "!#$%&'()*+,/:;=?@[]~");
  return quote(uri, "!#$&'()*+,/:;=?@[]~");
}

std::string urlWithoutQuery(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

std::string prepareUrl(std::string_view url, const Params& params) {
  std::string shown = urlWithoutQuery(url);
  auto colon = url.find(':');
  bool hasScheme =
      colon != std::string_view::npos && colon > 0 &&
      std::all_of(url.begin(), url.begin() + static_cast<long>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      });
  if (!hasScheme) {
    throw InvalidUrlError("Invalid URL '" + shown +
                          "': No scheme supplied. Perhaps you meant http://" + shown + "?");
  }
  std::string scheme = lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") {
    throw InvalidUrlError("No connection adapters were found for '" + shown + "'");
  }
  std::string_view rest = url.substr(colon + 1);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (!rest.starts_with("//"))
    throw InvalidUrlError("Invalid URL '" + shown + "': No host supplied");
  rest.remove_prefix(2);
  auto netlocEnd = rest.find_first_of("/?");
  std::string_view netloc = rest.substr(0, netlocEnd);
  std::string_view tail = netlocEnd == std::string_view::npos ? "" : rest.substr(netlocEnd);
  // The host is case-insensitive; any user information before it is not.
  auto at = netloc.rfind('@');
  std::string_view userinfo = at == std::string_view::npos ? "" : netloc.substr(0, at + 1);
  std::string host = lower(at == std::string_view::npos ? netloc : netloc.substr(at + 1));
  auto hostEnd = host.find(':', host.starts_with("[") ? host.find(']') : 0);
  if (host.empty() || hostEnd == 0) {
    throw InvalidUrlError("Invalid URL '" + shown + "': No host supplied");
  }
  std::string path(tail.substr(0, tail.find('?')));
  std::string query(tail.find('?') == std::string_view::npos ? ""
                                                             : tail.substr(tail.find('?') + 1));
  if (path.empty()) path = "/";
  std::string encoded = encodeForm(params);
  if (!encoded.empty()) query = query.empty() ? encoded : query + "&" + encoded;
  std::string prepared = scheme + "://" + std::string(userinfo) + host + path;
  if (!query.empty()) prepared += "?" + query;
  return requoteUri(prepared);
}

}  // namespace quonserver::service
