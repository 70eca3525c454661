// Reading the configuration file and looking keys up in it.
#include "quonserver/configuration.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace quonserver {

namespace {

std::string quoted(std::string_view key) {
  return "\"" + std::string(key) + "\"";
}

// "a string", "an object", "null": for messages about a value's type.
std::string withArticle(std::string_view typeName) {
  if (typeName == "null") return "null";
  bool vowel = typeName.starts_with('a') || typeName.starts_with('o');
  return (vowel ? "an " : "a ") + std::string(typeName);
}

// nlohmann's parse messages start with "[json.exception.parse_error.101] parse error at ...";
// operators need only the place and the reason.
std::string parseReason(const nlohmann::json::parse_error& e) {
  std::string text = e.what();
  static constexpr std::string_view marker = "parse error ";
  if (auto at = text.find(marker); at != std::string::npos) text.erase(0, at + marker.size());
  return text;
}

}  // namespace

nlohmann::json readConfiguration(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) {
    throw ConfigError(path + ": cannot open configuration file: " + std::strerror(errno));
  }
  std::string text;
  char buffer[8192];
  while (true) {
    size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, n);
    if (n < sizeof buffer) {
      if (std::ferror(file.get())) {
        throw ConfigError(path + ": cannot read configuration file: " + std::strerror(errno));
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
    throw ConfigError(path + ": the top level must be a JSON object, not " +
                      withArticle(parsed.type_name()));
  }
  return parsed;
}

void Configuration::load(const std::string& path) {
  auto parsed = readConfiguration(path);
  value_ = std::move(parsed);
  path_ = path;
}

std::string Configuration::place() const {
  return path_.empty() ? "configuration" : path_;
}

const nlohmann::json& Configuration::value(std::string_view key) const {
  if (!value_.is_object()) {
    throw ConfigError("no configuration loaded, cannot read key " + quoted(key));
  }
  auto it = value_.find(key);
  if (it == value_.end()) throw ConfigError(place() + ": missing key " + quoted(key));
  return *it;
}

const nlohmann::json& Configuration::typed(std::string_view key, nlohmann::json::value_t wanted,
                                           std::string_view wantedName) const {
  const auto& found = value(key);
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
  if (!value_.is_object() || !value_.contains(key)) return std::string(fallback);
  return string(key);
}

}  // namespace quonserver
