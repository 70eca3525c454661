// SPDX-License-Identifier: Apache-2.0
// Python 2.7 semantics of JSON-decoded values and byte strings, written once.
#include "quonserver/python27/python_values.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

namespace quonserver::text {

namespace {

using nlohmann::json;

// Decodes the UTF-8 sequence at s[i] and moves i past it. A byte that starts no well-formed
// sequence (Unicode's table of well-formed byte sequences) is consumed alone; nullopt then.
std::optional<char32_t> decodeOne(std::string_view s, std::size_t& i) {
  // Each path below advances i by at least one byte, so codePoints and reprUnicode can loop on it
  // without stalling.
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int extra = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only begin overlong two-byte forms; F5..FF and bare
  // continuation bytes 80..BF fall to the else branch.
  if (b >= 0xC2 && b <= 0xDF) {
    extra = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    extra = 2;
    if (b == 0xE0) low = 0xA0;   // no overlong forms
    if (b == 0xED) high = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    extra = 3;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
  } else {
    ++i;
    return std::nullopt;
  }
  // The sequence needs bytes i..i+extra; with i=3, extra=2 and size 5 the last one would be s[5],
  // so the lead byte is consumed alone.
  if (i + extra >= s.size()) {  // cut short
    ++i;
    return std::nullopt;
  }
  // The lead keeps 5, 4 or 3 payload bits for 1, 2 or 3 extra bytes (mask 0x1F, 0x0F, 0x07); E2 82
  // AC gives 0x2, then 0x82, then 0x20AC.
  char32_t cp = b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) {
      // A bad continuation consumes only the lead byte, so the failing byte is looked at again as
      // the start of the next sequence.
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += extra + 1;
  return cp;
}

// Python prefers single quotes and switches to double ones for text with ' but no ".
char quoteFor(std::string_view text) {
  return text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos
             ? '"'
             : '\'';
}

void appendEscaped(std::string& out, char32_t ch, char quote) {
  if (ch == static_cast<char32_t>(quote) || ch == '\\') {
    out += '\\';
    out += static_cast<char>(ch);
  } else if (ch == '\t') {
    out += "\\t";
  } else if (ch == '\n') {
    out += "\\n";
  } else if (ch == '\r') {
    out += "\\r";
  } else if (ch < 0x20 || (ch >= 0x7F && ch < 0x100)) {
    out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(ch));
  } else if (ch >= 0x10000) {
    out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(ch));
  } else if (ch >= 0x100) {
    out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(ch));
  } else {
    out += static_cast<char>(ch);
  }
}

// nlohmann::json stores non-negative parsed integers as unsigned, so only values above 2^63-1,
// e.g. 9223372036854775808, count as long; 5 stays int.
bool isLong(const json& value) {
  return value.is_number_unsigned() &&
         value.get<std::uint64_t>() >
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// repr() of anything but an array or object.
std::string scalarRepr(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "None";
    case json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case json::value_t::number_unsigned:
      // Beyond a machine int json.loads gives a long, whose repr carries an L.
      return std::to_string(value.get<std::uint64_t>()) + (isLong(value) ? "L" : "");
    case json::value_t::number_float:
      return reprFloat(value.get<double>());
    case json::value_t::string:
      return reprUnicode(value.get_ref<const std::string&>());
    case json::value_t::binary:
      return reprBytes(std::string_view(reinterpret_cast<const char*>(value.get_binary().data()),
                                        value.get_binary().size()));
    case json::value_t::array:
    case json::value_t::object:
    case json::value_t::discarded:
      break;
  }
  // Reached for arrays, objects and discarded values; repr never passes a container here because
  // enter opens it itself.
  return "None";
}

// Collects output up to an optional limit; once past it the text ends in "..." and stays so.
class BoundedText {
 public:
  explicit BoundedText(std::optional<std::size_t> limit) : limit_(limit) {}
  void add(std::string_view s) {
    if (full_) return;
    text_ += s;
    // The limit is measured in bytes of text_: with limit 5, adding "abcdefg" leaves "abcde...",
    // and every later add is ignored.
    if (limit_ && text_.size() > *limit_) {
      text_.resize(*limit_);
      text_ += "...";
      full_ = true;
    }
  }
  bool full() const { return full_; }
  std::string take() { return std::move(text_); }

 private:
  std::optional<std::size_t> limit_;
  std::string text_;
  bool full_ = false;
};

}  // namespace

std::size_t codePoints(std::string_view utf8) {
  std::size_t n = 0;
  // n grows by one per decodeOne call and each call advances i, so an invalid byte counts as one
  // code point and the loop ends.
  for (std::size_t i = 0; i < utf8.size(); ++n) decodeOne(utf8, i);
  return n;
}

std::string_view firstCodePoints(std::string_view utf8, std::size_t n) {
  std::size_t i = 0;
  // The prefix ends where decodeOne left i, so it never splits a well-formed sequence; an n past
  // the end gives the whole text.
  for (std::size_t count = 0; count < n && i < utf8.size(); ++count) decodeOne(utf8, i);
  return utf8.substr(0, i);
}

std::string reprUnicode(std::string_view utf8) {
  const char quote = quoteFor(utf8);
  std::string out = "u";
  out += quote;
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t start = i;
    const std::optional<char32_t> ch = decodeOne(utf8, i);
    // An invalid byte is printed through its own value, so 0xFF becomes \xff, while a decoded code
    // point is escaped as usual.
    appendEscaped(out, ch ? *ch : static_cast<unsigned char>(utf8[start]), quote);
  }
  out += quote;
  return out;
}

std::string reprBytes(std::string_view bytes) {
  const char quote = quoteFor(bytes);
  std::string out(1, quote);
  for (unsigned char c : bytes) appendEscaped(out, c, quote);
  out += quote;
  return out;
}

std::string reprBytes(std::string_view bytes, std::size_t limit) {
  // The limit counts raw bytes before escaping, so the printed text can be up to about four times
  // as long.
  if (bytes.size() <= limit) return reprBytes(bytes);
  return reprBytes(bytes.substr(0, limit)) + "...";
}

std::string reprFloat(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits, laid out as Python's repr lays them out.
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back the same value, e.g.
  // 0.1 as 1e-01.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const bool negative = sci.starts_with('-');
  if (negative) sci.remove_prefix(1);
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  // from_chars rejects a leading '+', so it is skipped; a '-' sign is parsed as part of the
  // number.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp10);
  const int decpt = exp10 + 1;  // digits before the decimal point
  std::string out = negative ? "-" : "";
  // Exponent form below 1e-4 or from 1e16 up: 1e16 has digits "1" and decpt 17, giving 1e+16;
  // 0.0001 has decpt -3 and takes the next branch as 0.0001.
  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02d}", exp10 < 0 ? '-' : '+', std::abs(exp10));
  } else if (decpt <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
  } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(decpt) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(decpt)) + "." +
           digits.substr(static_cast<std::size_t>(decpt));
  }
  return out;
}

std::string strFloat(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // %.12g drops trailing zeros and the point, so 100.0 prints as 100 and gets .0 back; 1e+20
  // already has an e and stays as it is.
  std::string out = fmt::format("{:.12g}", value);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string repr(const json& value, const ReprOptions& options) {
  // An explicit stack instead of recursion: no nesting depth can overflow the call stack.
  struct Level {
    const json* container;
    json::const_iterator next;
    bool first;
  };
  std::vector<Level> open;
  BoundedText out(options.limit);
  // A scalar is written at once; a container writes only its opening bracket and is pushed, so the
  // loop below writes its members.
  auto enter = [&](const json& v) {
    if (v.is_array() || v.is_object()) {
      out.add(v.is_array() ? "[" : "{");
      open.push_back({&v, v.cbegin(), true});
    } else if (v.is_string() && options.showString) {
      out.add(reprUnicode(options.showString(v.get_ref<const std::string&>())));
    } else {
      out.add(scalarRepr(v));
    }
  };
  enter(value);
  // Once the limit is reached the walk stops with brackets still open, which the appended ...
  // stands for.
  while (!open.empty() && !out.full()) {
    Level& level = open.back();
    if (level.next == level.container->cend()) {
      out.add(level.container->is_array() ? "]" : "}");
      open.pop_back();
      continue;
    }
    if (!level.first) out.add(", ");
    level.first = false;
    const auto member = level.next++;  // `level` may move when a nested container opens
    if (level.container->is_object()) {
      // Member names pass through showString just as string values do, and are written before
      // hideMember is consulted.
      out.add(reprUnicode(options.showString ? options.showString(member.key()) : member.key()));
      out.add(": ");
      // A hidden member's value is never entered, so a hidden object or array is not walked at
      // all.
      if (options.hideMember && options.hideMember(member.key())) {
        out.add(options.hiddenValue);
        continue;
      }
    }
    enter(*member);
  }
  return out.take();
}

std::string str(const json& value) {
  // Strings print raw, without quotes or escapes; other scalars and containers fall through to
  // repr, so a list of strings still shows u'...' members.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_float()) return strFloat(value.get<double>());
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());  // no L
  return repr(value);
}

bool truth(const json& value) {
  switch (value.type()) {
    case json::value_t::object:
    case json::value_t::array:
      return !value.empty();
    case json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case json::value_t::number_float: {
      const double d = value.get<double>();
      // -0.0 compares equal to 0.0 and is false; NaN compares unequal to everything and is true.
      return std::isnan(d) || d != 0.0;
    }
    case json::value_t::binary:
      return !value.get_binary().empty();
    case json::value_t::null:
    case json::value_t::discarded:
      return false;
  }
  return false;
}

std::optional<std::size_t> length(const json& value) {
  if (value.is_object() || value.is_array()) return value.size();
  if (value.is_string()) return codePoints(value.get_ref<const std::string&>());
  if (value.is_binary()) return value.get_binary().size();
  return std::nullopt;
}

std::string_view typeName(const json& value) {
  switch (value.type()) {
    case json::value_t::object:
      return "dict";
    case json::value_t::array:
      return "list";
    case json::value_t::string:
      return "unicode";  // json.loads yields unicode for every string
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
      return "int";
    case json::value_t::number_unsigned:
      return isLong(value) ? "long" : "int";
    case json::value_t::number_float:
      return "float";
    case json::value_t::binary:
      return "str";
    case json::value_t::null:
    case json::value_t::discarded:
      return "NoneType";
  }
  return "NoneType";
}

}  // namespace quonserver::text
