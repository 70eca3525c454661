// Reading the configuration file.
#include "quonserver/state/configuration.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace quonserver {

namespace {

std::string quoted(std::string_view key) {
  return "\"" + std::string(key) + "\"";
}

// nlohmann's parse messages start with "[json.exception.parse_error.101] parse error at ...";
// operators need only the place and the reason. The "; last read: '...'" part quotes the file
// (a refresh token, say), so it goes; only a trailing "; expected <token kind>" is kept.
std::string parseReason(const nlohmann::json::parse_error& e) {
  std::string text = e.what();
  static constexpr std::string_view marker = "parse error ";
  if (auto at = text.find(marker); at != std::string::npos) text.erase(0, at + marker.size());
  static constexpr std::string_view lastRead = "; last read: '";
  auto quoted = text.find(lastRead);
  if (quoted == std::string::npos) return text;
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
    if (text.size() >= quoted + lastRead.size() + tail.size() && text.ends_with(tail))
      expected = tail.substr(1);
  }
  text.erase(quoted);
  return text + expected;
}

// Deeper than this, a value is refused: walks of configuration data (the text handed to the
// sender, the logging section reader) may then recurse without running out of stack.
constexpr std::size_t kMaxDepth = 512;

// Whether `value` nests arrays or objects more than `limit` levels deep; iterative.
bool nestedDeeperThan(const nlohmann::json& value, std::size_t limit) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending = {{&value, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (depth + 1 > limit) return true;
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

}  // namespace

std::string jsonTypeName(const nlohmann::json& value) {
  std::string_view typeName = value.type_name();
  if (typeName == "null") return "null";
  bool vowel = typeName.starts_with('a') || typeName.starts_with('o');
  return (vowel ? "an " : "a ") + std::string(typeName);
}

nlohmann::json readConfiguration(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) {
    const int error = errno;
    throw ConfigFileError(path + ": cannot open configuration file: " + std::strerror(error), error,
                          path);
  }
  std::string text;
  char buffer[8192];
  while (true) {
    size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, n);
    if (n < sizeof buffer) {
      if (std::ferror(file.get())) {
        const int error = errno;
        throw ConfigFileError(path + ": cannot read configuration file: " + std::strerror(error),
                              error, path);
      }
      break;
    }
  }
  file.reset();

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
    throw ConfigError(path + ": the top level must be a JSON object, not " + jsonTypeName(parsed));
  }
  for (const auto& [key, value] : parsed.items()) {
    if (nestedDeeperThan(value, kMaxDepth))
      throw ConfigError(path + ": key " + quonserver::quoted(key) + " is nested deeper than " +
                        std::to_string(kMaxDepth) + " levels");
  }
  return parsed;
}

void Configuration::load(const std::string& path) {
  auto parsed = readConfiguration(path);
  value_ = std::move(parsed);
  path_ = path;
}

}  // namespace quonserver
