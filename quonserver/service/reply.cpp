// Python's truth, len() and type names for service replies, so the worker's emptiness checks
// behave as they did for the decoded values of the original client.
#include "quonserver/service/reply.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace quonserver::service {

namespace {

// Code points of a UTF-8 string: what len() of the decoded unicode value counts.
std::size_t codePoints(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

bool Reply::truth() const {
  if (isBytes()) return !bytes().empty();
  const nlohmann::json& v = json();
  switch (v.type()) {
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
      return !v.empty();
    case nlohmann::json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float: {
      double d = v.get<double>();
      return std::isnan(d) || d != 0.0;  // NaN is true in Python
    }
    case nlohmann::json::value_t::binary:
      return !v.get_binary().empty();
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return false;
  }
  return false;
}

std::optional<std::size_t> Reply::length() const {
  if (isBytes()) return bytes().size();
  const nlohmann::json& v = json();
  if (v.is_object() || v.is_array()) return v.size();
  if (v.is_string()) return codePoints(v.get_ref<const std::string&>());
  if (v.is_binary()) return v.get_binary().size();
  return std::nullopt;
}

std::string Reply::typeName() const {
  if (isBytes()) return "str";  // the raw body is a byte string
  const nlohmann::json& v = json();
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      return "dict";
    case nlohmann::json::value_t::array:
      return "list";
    case nlohmann::json::value_t::string:
      return "unicode";  // the decoder yields unicode for every string
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
      return "int";
    case nlohmann::json::value_t::number_unsigned:
      // Beyond a machine word the value is a long.
      return v.get<std::uint64_t>() >
                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? "long"
                 : "int";
    case nlohmann::json::value_t::number_float:
      return "float";
    case nlohmann::json::value_t::binary:
      return "str";
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return "NoneType";
  }
  return "NoneType";
}

}  // namespace quonserver::service
