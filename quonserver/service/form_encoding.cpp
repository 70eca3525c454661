// Form encoding of query parameters and of the token request body.
#include "quonserver/service/form_encoding.h"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace quonserver::service {

namespace {

void appendPlusQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '.' || c == '-') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// float.__str__ of Python 2.7: twelve significant digits, ".0" added to integral results.
std::string floatStr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{:.12g}", d);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string pythonStr(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return floatStr(value.get<double>());
    case nlohmann::json::value_t::null:
      return "None";
    default:
      throw std::invalid_argument("no query-string form for a JSON " +
                                  std::string(value.type_name()));
  }
}

std::string encodeForm(const Params& params) {
  std::string out;
  auto add = [&out](const std::string& name, const nlohmann::json& value) {
    if (value.is_null()) return;
    if (value.is_structured()) {
      throw std::invalid_argument("query parameter \"" + name + "\" holds a nested " +
                                  std::string(value.type_name()));
    }
    if (!out.empty()) out += '&';
    appendPlusQuoted(out, name);
    out += '=';
    appendPlusQuoted(out, pythonStr(value));
  };
  for (const auto& [name, value] : params) {
    if (value.is_array()) {
      for (const auto& element : value) add(name, element);
    } else {
      add(name, value);
    }
  }
  return out;
}

}  // namespace quonserver::service
