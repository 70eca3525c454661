// The configuration file: read once at start-up, then looked up by key at the moment of use,
// with errors that name the file and the key.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quonserver {

inline constexpr std::string_view kDefaultConfigPath = "conf/quonserver.json";
// Where the delivery journal lives unless the file sets "journal"; relative to the working
// directory, like the configuration's own default.
inline constexpr std::string_view kDefaultJournalPath = "state/journal.sqlite";

// The OAuth client identity used when the file does not set "clientId" / "clientSecret".
inline constexpr std::string_view kDefaultClientId = "5d0c7a3e-2b19-4f6a-9c81-3e7f40a2b6d5";
inline constexpr std::string_view kDefaultClientSecret = "a8e41f07-6c3d-4b92-8e15-0f9d27c6b3a4";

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

// Reads and parses the file; its top level must be an object and no value in it may nest more
// than 512 levels. Throws ConfigError; its message never quotes the file's content.
nlohmann::json readConfiguration(const std::string& path);

// The parsed file and where it came from. Null until loaded.
class Configuration {
 public:
  Configuration() = default;
  Configuration(nlohmann::json value, std::string path)
      : value_(std::move(value)), path_(std::move(path)) {}

  // Reads `path`; on failure throws ConfigError and leaves this configuration unchanged.
  void load(const std::string& path);

  const nlohmann::json& json() const { return value_; }
  const std::string& path() const { return path_; }
  bool loaded() const { return value_.is_object(); }

  // The value of a top-level key; throws MissingKeyError naming the file and the key when
  // missing.
  const nlohmann::json& value(std::string_view key) const;
  // The same, required to be a string.
  std::string string(std::string_view key) const;
  // The same, required to be a number: integers stay integers, fractions stay floating point.
  const nlohmann::json& number(std::string_view key) const;
  // The same, required to be an object.
  const nlohmann::json& object(std::string_view key) const;
  // An optional string key: `fallback` when the key is absent, an error when it is not a string.
  std::string stringOr(std::string_view key, std::string_view fallback) const;

  // Refuses what cannot work or is unsafe, before anything is sent: retry keys that are not
  // numbers, a start or a maximum not above 0 (a reconnect hot loop); a "server" on plain
  // http:// to a host that is not loopback. Throws ConfigError naming the file and the key.
  // Returns one warning per setting that works but is likely a slip (a factor below 1, a
  // maximum below the start), to be logged once logging is up.
  std::vector<std::string> checkStartupKeys() const;

  // The OAuth client identity.
  std::string clientId() const { return stringOr("clientId", kDefaultClientId); }
  std::string clientSecret() const { return stringOr("clientSecret", kDefaultClientSecret); }
  // The delivery journal's file.
  std::string journalPath() const { return stringOr("journal", kDefaultJournalPath); }

 private:
  const nlohmann::json& typed(std::string_view key, nlohmann::json::value_t wanted,
                              std::string_view wantedName) const;
  std::string place() const;

  nlohmann::json value_;
  std::string path_;
};

}  // namespace quonserver
