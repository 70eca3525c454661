// SPDX-License-Identifier: Apache-2.0
// Reading the configuration file.
#include "quonserver/state/configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <type_traits>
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

// "line L, column C" of the byte at `offset`, both counted from 1.
std::string lineAndColumn(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t lineStart = before.rfind('\n');
  const std::size_t column = lineStart == std::string_view::npos ? offset + 1 : offset - lineStart;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// json::parse's own reader, which besides keeps the top-level key it is in and, for a number
// too large for a double (1e400), where it starts: the parser's error for that has neither.
class Reader {
 public:
  using json = nlohmann::json;
  explicit Reader(json& out) : dom_(out) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return dom_.number_float(value, text);
  }
  bool string(json::string_t& value) { return dom_.string(value); }
  bool binary(json::binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t size) {
    ++depth_;
    return dom_.start_object(size);
  }
  bool key(json::string_t& key) {
    if (depth_ == 1) topKey = key;
    return dom_.key(key);
  }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) {
    ++depth_;
    return dom_.start_array(size);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // Syntax errors are thrown as json::parse throws them; the overflow is kept.
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
    if constexpr (std::is_same_v<Exception, json::out_of_range>) {
      overflowAt = position - std::min(position, token.size());
      return false;
    }
    throw e;
  }

  std::string topKey;  // the last one begun
  std::optional<std::size_t> overflowAt;

 private:
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  int depth_ = 0;
};

// The most a configuration file may hold: a sample is 1 KiB, and a logging section with many
// handlers stays well below this. Larger, it is a wrong path (a device, a log) or a slip.
constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

// A descriptor closed when it goes.
struct FileDescriptor {
  explicit FileDescriptor(int fd) : fd(fd) {}
  ~FileDescriptor() { close(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd;
};

ConfigFileError readError(const std::string& path, int error) {
  return ConfigFileError(path + ": cannot read configuration file: " + std::strerror(error), error,
                         path);
}

ConfigError tooLarge(const std::string& path) {
  return ConfigError(path + ": the configuration file is larger than " +
                     std::to_string(kMaxFileBytes) + " bytes");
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
  // Without O_NONBLOCK, opening a FIFO would wait for a writer; a regular file ignores it.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.fd < 0) {
    const int error = errno;
    throw ConfigFileError(path + ": cannot open configuration file: " + std::strerror(error), error,
                          path);
  }
  struct stat status {};
  if (::fstat(file.fd, &status) != 0) throw readError(path, errno);
  if (S_ISDIR(status.st_mode)) throw readError(path, EISDIR);
  // A device or a pipe may never end (/dev/zero): only a file has a size to check.
  if (!S_ISREG(status.st_mode))
    throw ConfigError(path + ": the configuration file is not a regular file");
  if (status.st_size > static_cast<off_t>(kMaxFileBytes)) throw tooLarge(path);
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw readError(path, errno);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // The file may grow while it is read.
    if (text.size() > kMaxFileBytes) throw tooLarge(path);
  }
  file.close();

  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    throw ConfigError(path + ": invalid JSON: the file is empty");
  }
  nlohmann::json parsed;
  try {
    Reader reader(parsed);
    nlohmann::json::sax_parse(text, &reader);
    if (reader.overflowAt) {
      // The parser's own text names neither the place nor the key, and quotes the number.
      const std::string place = "at " + lineAndColumn(text, *reader.overflowAt);
      throw ConfigError(path + ": " +
                        (reader.topKey.empty() ? "invalid JSON " + place + ": a number out of range"
                                               : "key " + quonserver::quoted(reader.topKey) +
                                                     " holds a number out of range " + place));
    }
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
