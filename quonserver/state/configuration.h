// SPDX-License-Identifier: Apache-2.0
// The configuration file: read once at start-up, kept as the file gave it, with the errors that
// name the file (and the key) at fault. Its keys are read by settings/parse_settings.h alone.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace quonserver {

inline constexpr std::string_view kDefaultConfigPath = "conf/quonserver.json";

// Anything wrong with the file or a key in it; the message names the file.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file cannot be opened or read. Also carries errno and the path, for a host that raises
// its own kind of error for them.
class ConfigFileError : public ConfigError {
 public:
  ConfigFileError(const std::string& message, int errorNumber, std::string path)
      : ConfigError(message), errorNumber_(errorNumber), path_(std::move(path)) {}
  int errorNumber() const noexcept { return errorNumber_; }
  const std::string& path() const noexcept { return path_; }

 private:
  int errorNumber_;
  std::string path_;
};

// A required key is absent. Also carries the key.
class MissingKeyError : public ConfigError {
 public:
  MissingKeyError(const std::string& message, std::string key)
      : ConfigError(message), key_(std::move(key)) {}
  const std::string& key() const noexcept { return key_; }

 private:
  std::string key_;
};

// Reads and parses the file: a regular file of at most 1 MiB (a device, a pipe or a larger
// file is refused unread), whose top level must be an object and no value in it may nest more
// than 512 levels. Throws ConfigError; its message never quotes the file's content.
nlohmann::json readConfiguration(const std::string& path);

// "a string", "an object", "null": a value's type as messages about the file name it.
std::string jsonTypeName(const nlohmann::json& value);

// The parsed file and where it came from. Null until loaded.
class Configuration {
 public:
  // Reads `path`; on failure throws ConfigError and leaves this configuration unchanged.
  void load(const std::string& path);

  const nlohmann::json& json() const { return value_; }
  const std::string& path() const { return path_; }
  bool loaded() const { return value_.is_object(); }

 private:
  nlohmann::json value_;
  std::string path_;
};

}  // namespace quonserver
