// Python 2.7's repr() and str() of JSON-decoded values.
#include "quonserver/logging/python_repr.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace quonserver::logging {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns -1 (and consumes one byte) when malformed.
long nextCodePoint(std::string_view s, std::size_t& i) {
  // The lead byte gives the number of continuation bytes. A stray continuation byte, or a lead
  // byte of 0xF8 and above, is malformed.
  auto b = static_cast<unsigned char>(s[i]);
  int extra = b < 0x80             ? 0
              : (b & 0xE0) == 0xC0 ? 1
              : (b & 0xF0) == 0xE0 ? 2
              : (b & 0xF8) == 0xF0 ? 3
                                   : -1;
  if (extra == 0) {
    ++i;
    return b;
  }
  // A sequence cut short by the end of the text consumes only its lead byte.
  if (extra < 0 || i + extra >= s.size()) {
    ++i;
    return -1;
  }
  // Keeps the lead byte's payload bits (0x1F, 0x0F or 0x07). For "é" (C3 A9): 0xC3 & 0x1F = 3, and
  // (3 << 6) | 0x29 = 0xE9.
  long cp = b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += extra + 1;
  return cp;
}

}  // namespace

std::string pyStringRepr(std::string_view text, bool unicodePrefix) {
  // Double quotes only when the text holds a single quote and no double quote, as Python chooses.
  char quote = '\'';
  if (text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos)
    quote = '"';
  std::string out = unicodePrefix ? "u" : "";
  out += quote;
  for (std::size_t i = 0; i < text.size();) {
    long ch;
    // With the prefix, code points are escaped: "é" gives u'\xe9'. A malformed byte is escaped as
    // its own value. Without the prefix each byte stands alone, so "é" gives '\xc3\xa9'.
    if (unicodePrefix) {
      std::size_t before = i;
      ch = nextCodePoint(text, i);
      if (ch < 0) ch = static_cast<unsigned char>(text[before]);
    } else {
      ch = static_cast<unsigned char>(text[i++]);
    }
    if (ch == quote || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch >= 0x10000) {
      out += fmt::format("\\U{:08x}", ch);
    } else if (ch >= 0x100) {
      out += fmt::format("\\u{:04x}", ch);
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch < ' ' || ch >= 0x7F) {
      out += fmt::format("\\x{:02x}", ch);
    } else {
      out += static_cast<char>(ch);
    }
  }
  out += quote;
  return out;
}

std::string pyFloatRepr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // Scientific notation without a precision gives the shortest digits that read back the same
  // value. The code then lays them out as Python's repr does.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool negative = sci.starts_with('-');
  if (negative) sci.remove_prefix(1);
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = std::stoi(std::string(sci.substr(e + 1)));
  int decpt = exp10 + 1;  // digits before the decimal point
  std::string out = negative ? "-" : "";
  // Exponent form outside Python's range. For 1e16, digits "1" and decpt 17 give "1e+16"; for
  // 0.0001, decpt -3 gives "0.0001" in the branch below.
  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02d}", exp10 < 0 ? '-' : '+', std::abs(exp10));
  } else if (decpt <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
  } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
    out += digits + std::string(decpt - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, decpt) + "." + digits.substr(decpt);
  }
  return out;
}

std::string pyFloatStr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.12g", value);
  std::string out = buf;
  // %g drops the point of a whole value, so 5.0 prints "5" and becomes "5.0".
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string pyRepr(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
      return "None";
    case T::boolean:
      return value.get<bool>() ? "True" : "False";
    case T::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case T::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      // Beyond a machine int, json.loads gives a long, printed with an L.
      return std::to_string(u) +
             (u > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? "L" : "");
    }
    case T::number_float:
      return pyFloatRepr(value.get<double>());
    case T::string:
      return pyStringRepr(value.get_ref<const std::string&>());
    case T::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + pyRepr(value[i]);
      return out + "]";
    }
    case T::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        out += (first ? "" : ", ") + pyStringRepr(k) + ": " + pyRepr(v);
        first = false;
      }
      return out + "}";
    }
    case T::binary:
      return "<binary>";
    case T::discarded:
      return "<discarded>";
  }
  return "";
}

std::string pyStr(const nlohmann::json& value) {
  // Floats use the 12-digit str form only at top level. Floats inside containers go through
  // pyRepr, as str() of a Python list does.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_float()) return pyFloatStr(value.get<double>());
  return pyRepr(value);
}

std::string pyConfigTypeName(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
      return "NoneType";
    case T::boolean:
      return "bool";
    case T::number_integer:
      return "int";
    case T::number_unsigned:
      return value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())
                 ? "long"
                 : "int";
    case T::number_float:
      return "float";
    case T::string:
      // json.loads returns unicode strings in Python 2.7, hence the name.
      return "unicode";
    case T::array:
      return "ConvertingList";
    case T::object:
      return "ConvertingDict";
    default:
      return "object";
  }
}

}  // namespace quonserver::logging
