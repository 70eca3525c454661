// SPDX-License-Identifier: Apache-2.0
// Lazy, non-throwing decoding of reply bodies, and Python's view of the result.
#include "quonserver/service/reply.h"

#include <stdexcept>

#include "quonserver/python27/python_values.h"

namespace quonserver::service {

namespace {

bool isJsonBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Whether the body is worth handing to the parser: its first significant byte can start a
// JSON text, and no bracket outside a string opens beyond `maxDepth`. One linear pass, so a
// multi-megabyte document is turned away at its first byte and a hostile nesting costs no
// parse at all.
bool mayBeJson(std::string_view body, std::size_t maxDepth) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);  // the parser skips a BOM too
  std::size_t i = 0;
  while (i < body.size() && isJsonBlank(body[i])) ++i;
  if (i == body.size()) return false;
  const char first = body[i];
  if (std::string_view("{[\"-0123456789tfn").find(first) == std::string_view::npos) return false;
  std::size_t depth = 0;
  bool inString = false;
  for (; i < body.size(); ++i) {
    const char c = body[i];
    if (inString) {
      if (c == '\\')
        ++i;  // the escaped character cannot end the string
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace

Reply Reply::fromBytes(std::string body) {
  Reply reply;
  reply.body_ = std::move(body);
  return reply;
}

Reply Reply::fromJson(nlohmann::json value) {
  Reply reply;
  reply.body_ = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  reply.value_ = std::move(value);
  return reply;
}

const nlohmann::json* Reply::decoded() const {
  if (!value_) {
    value_ = mayBeJson(body_, maxDepth) ? nlohmann::json::parse(body_, nullptr, false)
                                        : nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return value_->is_discarded() ? nullptr : &*value_;
}

bool Reply::isJson() const {
  return decoded() != nullptr;
}

const nlohmann::json& Reply::json() const {
  const nlohmann::json* value = decoded();
  if (!value) throw std::logic_error("the reply body is not JSON");
  return *value;
}

bool Reply::truth() const {
  const nlohmann::json* value = decoded();
  return value ? text::truth(*value) : !body_.empty();
}

std::optional<std::size_t> Reply::length() const {
  const nlohmann::json* value = decoded();
  return value ? text::length(*value) : body_.size();
}

std::string Reply::typeName() const {
  const nlohmann::json* value = decoded();
  return value ? std::string(text::typeName(*value)) : "str";  // the raw body is a byte string
}

}  // namespace quonserver::service
