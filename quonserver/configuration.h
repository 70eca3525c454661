// The configuration file: read once at start-up into the module-wide `config`, then looked up
// by key at the moment of use, with errors that name the file and the key.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace quonserver {

inline constexpr std::string_view kDefaultConfigPath = "conf/quonserver.json";

// The OAuth client identity used when the file does not set "clientId" / "clientSecret".
inline constexpr std::string_view kDefaultClientId = "5d0c7a3e-2b19-4f6a-9c81-3e7f40a2b6d5";
inline constexpr std::string_view kDefaultClientSecret = "a8e41f07-6c3d-4b92-8e15-0f9d27c6b3a4";

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads and parses the file; its top level must be an object. Throws ConfigError.
nlohmann::json readConfiguration(const std::string& path);

// Reads the file into the module-wide `config` and `configPath`. Throws ConfigError and leaves
// both unchanged on failure.
void loadConfiguration(const std::string& path);

// The value of a top-level key of the loaded configuration; throws ConfigError when missing.
const nlohmann::json& configValue(std::string_view key);
// The same, required to be a string.
std::string configString(std::string_view key);
// The same, required to be a number: integers stay integers, fractions stay floating point.
const nlohmann::json& configNumber(std::string_view key);
// The same, required to be an object.
const nlohmann::json& configObject(std::string_view key);
// An optional string key: `fallback` when the key is absent, an error when it is not a string.
std::string configStringOr(std::string_view key, std::string_view fallback);

// The OAuth client identity, read at each use.
std::string clientId();
std::string clientSecret();

}  // namespace quonserver
