// SPDX-License-Identifier: Apache-2.0
// A service reply: the exact bytes of the 200 body, and the JSON value they decode to, if any.
// Decoding happens on first use, once, and never throws; truth and length follow Python's
// rules for what the original client produced (the decoded value, or the raw bytes).
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace quonserver::service {

class Reply {
 public:
  // Bodies nested deeper than this are kept as bytes, so that no recursive walk of the
  // decoded value (printing, serialising) can exhaust the stack.
  static constexpr std::size_t maxDepth = 512;

  // An empty body.
  Reply() = default;
  // The body as received.
  static Reply fromBytes(std::string body);
  // A decoded value, with its JSON text as the body: for tests and fakes.
  static Reply fromJson(nlohmann::json value);

  // The exact bytes received.
  const std::string& body() const { return body_; }
  // Whether the body decodes as JSON (decoding it on first use).
  bool isJson() const;
  bool isBytes() const { return !isJson(); }
  // The decoded value; only when isJson(), std::logic_error otherwise.
  const nlohmann::json& json() const;
  // The raw body, as body(): what a caller that found no JSON works with.
  const std::string& bytes() const { return body_; }

  // Python's truth test: empty bytes, [], {}, "", 0, 0.0, false and null are false.
  bool truth() const;
  // Python's len(): element, member, character or byte count; nullopt where len() raises
  // (numbers, booleans, null).
  std::optional<std::size_t> length() const;
  // The Python type name of the value, for error messages ("list", "dict", "int", "str" ...).
  std::string typeName() const;

 private:
  const nlohmann::json* decoded() const;

  std::string body_;
  // Empty until the first question about the value; then the value, or discarded when the
  // body is not JSON.
  mutable std::optional<nlohmann::json> value_;
};

}  // namespace quonserver::service
