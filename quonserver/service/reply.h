// A service reply: the decoded JSON value, or the raw body when the body is not JSON.
// Truth and length follow Python's rules for the value the original client produced.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>

namespace quonserver::service {

class Reply {
 public:
  Reply() : value_(std::string()) {}
  static Reply fromJson(nlohmann::json value) { return Reply(std::move(value)); }
  static Reply fromBytes(std::string bytes) { return Reply(std::move(bytes)); }

  bool isJson() const { return std::holds_alternative<nlohmann::json>(value_); }
  bool isBytes() const { return !isJson(); }
  const nlohmann::json& json() const { return std::get<nlohmann::json>(value_); }
  const std::string& bytes() const { return std::get<std::string>(value_); }

  // Python's truth test: empty bytes, [], {}, "", 0, 0.0, false and null are false.
  bool truth() const;
  // Python's len(): element, member, character or byte count; nullopt where len() raises
  // (numbers, booleans, null).
  std::optional<std::size_t> length() const;
  // The Python type name of the value, for error messages ("list", "dict", "int", "str" ...).
  std::string typeName() const;

 private:
  explicit Reply(nlohmann::json v) : value_(std::move(v)) {}
  explicit Reply(std::string b) : value_(std::move(b)) {}
  std::variant<nlohmann::json, std::string> value_;
};

}  // namespace quonserver::service
