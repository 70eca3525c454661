// Reading the configuration file and looking keys up in it.
#include "quonserver/configuration.h"

#include <arpa/inet.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "quonserver/text/url_text.h"

namespace quonserver {

namespace {

// The key goes between double quotes just as it is, for messages.
std::string quoted(std::string_view key) {
  return "\"" + std::string(key) + "\"";
}

// "a string", "an object", "null": for messages about a value's type.
std::string withArticle(std::string_view typeName) {
  // JSON null takes no article: "not null".
  if (typeName == "null") return "null";
  // Only a leading 'a' or 'o' counts as a vowel, which covers "an array" and "an object" beside "a
  // string" or "a number".
  bool vowel = typeName.starts_with('a') || typeName.starts_with('o');
  return (vowel ? "an " : "a ") + std::string(typeName);
}

// nlohmann's parse messages start with "[json.exception.parse_error.101] parse error at ...";
// operators need only the place and the reason. The "; last read: '...'" part quotes the file
// (a refresh token, say), so it goes; only a trailing "; expected <token kind>" is kept.
std::string parseReason(const nlohmann::json::parse_error& e) {
  std::string text = e.what();
  static constexpr std::string_view marker = "parse error ";
  // Everything up to and including the first "parse error " is dropped. Text without that marker
  // is kept whole.
  if (auto at = text.find(marker); at != std::string::npos) text.erase(0, at + marker.size());
  static constexpr std::string_view lastRead = "; last read: '";
  auto quoted = text.find(lastRead);
  if (quoted == std::string::npos) return text;
  // The token kinds that may follow "expected"; each is tried as the message's ending.
  static constexpr std::array<std::string_view, 16> kinds = {"<uninitialized>",
                                                             "true literal",
                                                             "false literal",
                                                             "null literal",
                                                             "string literal",
                                                             "number literal",
                                                             "'['",
                                                             "'{'",
                                                             "']'",
                                                             "'}'",
                                                             "':'",
                                                             "','",
                                                             "<parse error>",
                                                             "end of input",
                                                             "'[', '{', or a literal",
                                                             "unknown token"};
  std::string expected;
  for (auto kind : kinds) {
    std::string tail = "'; expected " + std::string(kind);
    // The length test keeps a match only when the tail starts wholly after the "; last read: '"
    // marker, so quoted file text is never taken for it. substr(1) drops the closing quote and
    // keeps "; expected ...". A later kind in the list overwrites an earlier match.
    if (text.size() >= quoted + lastRead.size() + tail.size() && text.ends_with(tail))
      expected = tail.substr(1);
  }
  // Cuts from the marker to the end, removing the quoted file text.
  text.erase(quoted);
  return text + expected;
}

// Deeper than this, a value is refused: walks of configuration data (the text handed to the
// sender, the logging section reader) may then recurse without running out of stack.
constexpr std::size_t kMaxDepth = 512;

// Whether `value` nests arrays or objects more than `limit` levels deep; iterative.
bool nestedDeeperThan(const nlohmann::json& value, std::size_t limit) {
  // An explicit stack of (node, depth) pairs replaces recursion, so a deeply nested value cannot
  // exhaust the stack during this check.
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending = {{&value, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    // The value handed in is at depth 0, so an array or object there is level 1. With a limit of
    // 512, the 513th nested level returns true.
    if (depth + 1 > limit) return true;
    // Scalar children are pushed too and skipped when popped.
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

// 127.0.0.0/8, ::1 or "localhost": plain http stays on this machine.
bool isLoopbackHost(std::string host) {
  host = text::lower(host);
  if (host == "localhost") return true;
  // For a bracketed literal, the brackets are stripped before inet_pton. Only ::1 passes
  // IN6_IS_ADDR_LOOPBACK.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  // inet_pton takes only a full dotted quad, so a short form such as "127.1" is not loopback. The
  // address is brought to host order and its top byte must be 127, as in 127.4.5.6.
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// The host of an http:// URL: after the scheme and any user-info, before the port or path.
std::string hostOf(std::string_view url) {
  std::string_view rest = url.substr(url.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // rfind drops everything up to the last '@', the user-info included.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A bracketed IPv6 host keeps its brackets for isLoopbackHost, so "[::1]:8080/x" gives "[::1]".
  if (rest.starts_with('[')) return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

}  // namespace

nlohmann::json readConfiguration(const std::string& path) {
  // fclose runs on every path out, the throws included.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) {
    // errno is saved before building the message, as later calls may change it.
    const int error = errno;
    throw ConfigFileError(path + ": cannot open configuration file: " + std::strerror(error), error,
                          path);
  }
  std::string text;
  char buffer[8192];
  while (true) {
    size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, n);
    // A short read ends the loop, and ferror tells a read failure from the end of the file.
    if (n < sizeof buffer) {
      if (std::ferror(file.get())) {
        const int error = errno;
        throw ConfigFileError(path + ": cannot read configuration file: " + std::strerror(error),
                              error, path);
      }
      break;
    }
  }
  // The file is closed before parsing, which may throw.
  file.reset();

  // A file of only spaces, tabs and line breaks gets its own message instead of the parser's.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    throw ConfigError(path + ": invalid JSON: the file is empty");
  }
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw ConfigError(path + ": invalid JSON " + parseReason(e));
  }
  if (!parsed.is_object()) {
    throw ConfigError(path + ": the top level must be a JSON object, not " +
                      withArticle(parsed.type_name()));
  }
  // Depth is checked per top-level key so that the message can name the offending key.
  for (const auto& [key, value] : parsed.items()) {
    if (nestedDeeperThan(value, kMaxDepth))
      throw ConfigError(path + ": key " + quonserver::quoted(key) + " is nested deeper than " +
                        std::to_string(kMaxDepth) + " levels");
  }
  return parsed;
}

// The file is parsed into a local first: a throwing read leaves the earlier value and path in
// place.
void Configuration::load(const std::string& path) {
  auto parsed = readConfiguration(path);
  value_ = std::move(parsed);
  path_ = path;
}

// Used as the prefix of key messages; "configuration" when no path has been loaded.
std::string Configuration::place() const {
  return path_.empty() ? "configuration" : path_;
}

const nlohmann::json& Configuration::value(std::string_view key) const {
  // Any key lookup before a successful load fails here.
  if (!value_.is_object()) {
    throw ConfigError("no configuration loaded, cannot read key " + quoted(key));
  }
  auto it = value_.find(key);
  // MissingKeyError also carries the bare key, besides the message.
  if (it == value_.end())
    throw MissingKeyError(place() + ": missing key " + quoted(key), std::string(key));
  return *it;
}

const nlohmann::json& Configuration::typed(std::string_view key, nlohmann::json::value_t wanted,
                                           std::string_view wantedName) const {
  const auto& found = value(key);
  // Asking for number_float accepts any JSON number, integers included. Every other wanted type
  // must match exactly.
  bool ok = found.type() == wanted ||
            (wanted == nlohmann::json::value_t::number_float && found.is_number());
  if (!ok) {
    throw ConfigError(place() + ": key " + quoted(key) + " must be " + std::string(wantedName) +
                      ", not " + withArticle(found.type_name()));
  }
  return found;
}

std::string Configuration::string(std::string_view key) const {
  return typed(key, nlohmann::json::value_t::string, "a string").get<std::string>();
}

const nlohmann::json& Configuration::number(std::string_view key) const {
  return typed(key, nlohmann::json::value_t::number_float, "a number");
}

const nlohmann::json& Configuration::object(std::string_view key) const {
  return typed(key, nlohmann::json::value_t::object, "an object");
}

std::string Configuration::stringOr(std::string_view key, std::string_view fallback) const {
  // An absent key, or no loaded object, gives the fallback. A present key that is not a string
  // still throws.
  if (!value_.is_object() || !value_.contains(key)) return std::string(fallback);
  return string(key);
}

std::vector<std::string> Configuration::checkStartupKeys() const {
  // Accepts integer and floating numbers alike; any other type throws naming the key.
  auto retryKey = [this](std::string_view key) -> const nlohmann::json& {
    const auto& v = value(key);
    if (!v.is_number())
      throw ConfigError(place() + ": key " + quoted(key) + " must be a number, not " +
                        withArticle(v.type_name()));
    return v;
  };
  const auto& start = retryKey("retryDelayStart");
  const auto& factor = retryKey("retryDelayFactor");
  const auto& ceiling = retryKey("retryDelayMax");
  // Either would reconnect without pause for as long as the broker cannot be reached.
  if (!(start.get<double>() > 0))
    throw ConfigError(place() + ": key \"retryDelayStart\" must be greater than 0");
  if (!(ceiling.get<double>() > 0))
    throw ConfigError(place() + ": key \"retryDelayMax\" must be greater than 0");

  std::vector<std::string> warnings;
  // A factor below 1 is allowed; the warning is returned to the caller, not thrown.
  if (factor.get<double>() < 1)
    warnings.push_back(place() + ": key \"retryDelayFactor\" is " + factor.dump() +
                       ", below 1: the reconnect delay shrinks after each failed or lost "
                       "connection, down to 0.5 s");
  // For example, start 5 with max 2 warns that no delay after a failure exceeds 2 s.
  if (ceiling.get<double>() < start.get<double>())
    warnings.push_back(place() + ": key \"retryDelayMax\" is " + ceiling.dump() +
                       ", below \"retryDelayStart\" (" + start.dump() +
                       "): every reconnect delay after a failed or lost connection is at most " +
                       ceiling.dump() + " s");

  // The client secret, the refresh token and every bearer token go to this base.
  const std::string server = string("server");
  // The scheme is compared ignoring case. Only plain http to a host other than a loopback host is
  // refused; any other scheme passes this check.
  if (text::lower(server).starts_with("http://") && !isLoopbackHost(hostOf(server)))
    throw ConfigError(place() +
                      ": key \"server\" must use https:// (plain http:// only to a loopback host)");
  return warnings;
}

}  // namespace quonserver
