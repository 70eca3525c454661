// SPDX-License-Identifier: Apache-2.0
// Python's %-with-a-mapping formatting applied to log records.
#include "quonserver/python27/formatter.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <variant>

#include "quonserver/python27/python_values.h"

namespace quonserver::logging {

namespace {

using Value = std::variant<std::string, long long, unsigned long long, double>;

// Fractional seconds since the epoch as a double, the form a record's created time takes in
// Python; the fraction is what msecs and the ",mmm" suffix are cut from.
double secondsSinceEpoch(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// strftime returns 0 both when the buffer is too small and when the expansion is empty, so the
// buffer grows 256, 1024, 4096, 16384, 65536 and the result is "" only after every size has given
// 0.
std::string strftimeLocal(const char* pattern, std::time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  // An empty pattern would make every try return 0, so it is answered before the loop.
  if (*pattern == '\0') return "";
  for (std::size_t size = 256; size <= 65536; size *= 4) {
    std::string buf(size, '\0');
    std::size_t n = std::strftime(buf.data(), buf.size(), pattern, &tm);
    if (n > 0) return buf.substr(0, n);
  }
  return "";  // a pattern whose every expansion is empty, such as "%p" in some locales
}

// Width counts code points, not bytes, so a two-byte UTF-8 "é" counts as one; a negative width
// means none was given. Example: "ab" at width 5 gives "   ab", or "ab   " with the "-" flag.
std::string pad(std::string shown, const std::string& flags, int width) {
  if (width < 0) return shown;
  std::size_t len = text::codePoints(shown);
  if (len >= static_cast<std::size_t>(width)) return shown;
  std::string fill(width - len, ' ');
  return flags.find('-') != std::string::npos ? shown + fill : fill + shown;
}

// Builds a C printf spec from the parsed parts and lets snprintf render it; for example flags "0",
// width 5 and 'd' on 42 give "%05lld" and "00042".
std::string printfNumber(const std::string& flags, int width, int precision, char conv,
                         const Value& v) {
  std::string spec = "%" + flags;
  if (width >= 0) spec += std::to_string(width);
  if (precision >= 0) spec += "." + std::to_string(precision);
  char buf[512];
  // Float conversions widen an integer value to double, so %(lineno).1f on 12 prints "12.0".
  if (conv == 'e' || conv == 'E' || conv == 'f' || conv == 'F' || conv == 'g' || conv == 'G') {
    double d = std::holds_alternative<double>(v) ? std::get<double>(v)
               : std::holds_alternative<long long>(v)
                   ? static_cast<double>(std::get<long long>(v))
                   : static_cast<double>(std::get<unsigned long long>(v));
    spec += conv;
    std::snprintf(buf, sizeof buf, spec.c_str(), d);
    return buf;
  }
  // Integer conversions; a float is truncated toward zero as Python's int() does.
  long long i = 0;
  unsigned long long u = 0;
  bool isUnsigned = false;
  if (std::holds_alternative<double>(v)) {
    i = static_cast<long long>(std::trunc(std::get<double>(v)));
  } else if (std::holds_alternative<long long>(v)) {
    i = std::get<long long>(v);
  } else {
    u = std::get<unsigned long long>(v);
    isUnsigned = true;
  }
  // Python prints %i and %u like %d, so a negative value keeps its sign instead of going through
  // C's unsigned %u.
  char c = conv == 'i' || conv == 'u' ? 'd' : conv;
  // For o, x and X, the magnitude is formatted without width and the sign is put in front before
  // padding, so -255 with %x gives "-ff" and "%#x" gives "-0xff".
  if (!isUnsigned && i < 0 && c != 'd') {
    // Python prints -ff, not the two's complement.
    std::string digits = printfNumber(flags, -1, precision, conv, Value(-i));
    return pad("-" + digits, flags, width);
  }
  // Here a signed value is non-negative or the conversion is d, so the cast to unsigned keeps its
  // value for the o/x/X path.
  if (isUnsigned || c != 'd') {
    spec += "ll";
    spec += c;
    std::snprintf(buf, sizeof buf, spec.c_str(),
                  isUnsigned ? u : static_cast<unsigned long long>(i));
  } else {
    spec += "lld";
    std::snprintf(buf, sizeof buf, spec.c_str(), i);
  }
  return buf;
}

}  // namespace

// Splits the format once into fields_, each holding the literal text before it and one conversion,
// plus a final keyless field for the trailing text. At the first syntax error the Python message
// is kept in parseError_ and parsing stops; format() then throws it for every record.
Formatter::Formatter(std::string format, std::optional<std::string> datefmt)
    : format_(format.empty() ? "%(message)s" : std::move(format)), datefmt_(std::move(datefmt)) {
  // A plain substring search; it decides whether format() computes asctime at all.
  usesTime_ = format_.find("%(asctime)") != std::string::npos;
  // Parsed once; a format Python rejects fails each record, as it does in Python.
  Field current;
  const std::string& f = format_;
  for (std::size_t i = 0; i < f.size();) {
    if (f[i] != '%') {
      current.literal += f[i++];
      continue;
    }
    std::size_t start = i++;
    if (i >= f.size()) {
      parseError_ = "ValueError: incomplete format";
      return;
    }
    // The key runs to the matching close parenthesis, so nested pairs stay in it: "%(a(b))s" has
    // the key "a(b)".
    if (f[i] == '(') {
      int depth = 1;
      std::size_t keyStart = ++i;
      while (i < f.size() && depth > 0) {
        if (f[i] == '(') ++depth;
        if (f[i] == ')') --depth;
        ++i;
      }
      if (depth > 0) {
        parseError_ = "ValueError: incomplete format key";
        return;
      }
      // i is one past the closing ')', so i - 1 - keyStart leaves it out.
      current.key = f.substr(keyStart, i - 1 - keyStart);
    } else {
      current.key.clear();
    }
    while (i < f.size() && std::string_view("-+ #0").find(f[i]) != std::string_view::npos)
      current.flags += f[i++];
    if (i < f.size() && f[i] == '*') {
      parseError_ = "TypeError: * wants int";
      return;
    }
    while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) {
      // Checked before multiplying so width * 10 + 9 cannot pass INT_MAX; std::max turns the
      // initial -1 into 0 before the first digit.
      if (current.width > (std::numeric_limits<int>::max() - 9) / 10) {
        parseError_ = "ValueError: width too big";
        return;
      }
      current.width = std::max(current.width, 0) * 10 + (f[i++] - '0');
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A '.' with no digits means precision 0, as in "%(message).s", which prints nothing.
      current.precision = 0;
      if (i < f.size() && f[i] == '*') {
        parseError_ = "TypeError: * wants int";
        return;
      }
      while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) {
        if (current.precision > (std::numeric_limits<int>::max() - 9) / 10) {
          parseError_ = "ValueError: prec too big";
          return;
        }
        current.precision = current.precision * 10 + (f[i++] - '0');
      }
    }
    while (i < f.size() && (f[i] == 'h' || f[i] == 'l' || f[i] == 'L')) ++i;
    if (i >= f.size()) {
      parseError_ = "ValueError: incomplete format";
      return;
    }
    char conv = f[i++];
    // "%%" adds one literal percent and discards any key, flags, width or precision parsed in this
    // spec, so "%5%" yields "%" and the next field starts clean.
    if (conv == '%') {
      current.literal += '%';
      current.key.clear();
      current.flags.clear();
      current.width = current.precision = -1;
      continue;
    }
    // i - 1 is the index of the conversion character in the format, the position Python reports.
    if (std::string_view("diouxXeEfFgGcrs").find(conv) == std::string_view::npos) {
      parseError_ =
          fmt::format("ValueError: unsupported format character '{}' (0x{:x}) at index {}", conv,
                      static_cast<unsigned char>(conv), i - 1);
      return;
    }
    // A spec with no "(key)" at all cannot take its value from the record's fields and is
    // rejected.
    if (current.key.empty() && f[start + 1] != '(') {
      parseError_ = "TypeError: format requires a mapping";
      return;
    }
    current.conversion = conv;
    fields_.push_back(current);
    current = Field{};
  }
  // The trailing field is always pushed, even with empty text, and its empty key makes format()
  // emit only its literal.
  current.key.clear();
  fields_.push_back(current);  // the trailing literal
}

std::string Formatter::formatTime(const LogRecord& record) const {
  double created = secondsSinceEpoch(record.created);
  auto secs = static_cast<std::time_t>(std::floor(created));
  if (datefmt_ && !datefmt_->empty()) return strftimeLocal(datefmt_->c_str(), secs);
  auto msecs = static_cast<int>((created - std::floor(created)) * 1000);
  return strftimeLocal("%Y-%m-%d %H:%M:%S", secs) + fmt::format(",{:03d}", msecs);
}

std::string Formatter::format(const LogRecord& record) const {
  // The parse error found by the constructor fails each record rather than the configuration.
  if (!parseError_.empty()) throw std::runtime_error(parseError_);
  double created = secondsSinceEpoch(record.created);
  // Computed once per record, and only when the format names it.
  std::string asctime = usesTime_ ? formatTime(record) : std::string();
  std::string out;
  for (const Field& field : fields_) {
    out += field.literal;
    if (field.key.empty()) continue;
    const std::string& k = field.key;
    Value v;
    if (k == "message" || k == "msg") {
      v = record.msg;
    } else if (k == "name") {
      v = record.name;
    } else if (k == "levelname") {
      v = levelName(record.levelno);
    } else if (k == "levelno") {
      v = static_cast<long long>(record.levelno);
    } else if (k == "asctime" && usesTime_) {
      v = asctime;
    } else if (k == "created") {
      v = created;
    } else if (k == "msecs") {
      // The fractional second in milliseconds as a float, for example 12.3456 gives about 345.6,
      // which %d prints as 345.
      v = (created - std::trunc(created)) * 1000;
    } else if (k == "relativeCreated") {
      // Milliseconds since startTime(), the moment logging started in this process.
      v = (created - secondsSinceEpoch(startTime())) * 1000;
    } else if (k == "pathname") {
      v = record.pathname;
    } else if (k == "filename" || k == "module") {
      // filename drops everything up to the last '/', and module also drops the last extension:
      // "/srv/app/relay.py" gives "relay.py" and "relay".
      std::string base = record.pathname;
      if (auto slash = base.rfind('/'); slash != std::string::npos) base.erase(0, slash + 1);
      if (k == "module")
        if (auto dot = base.rfind('.'); dot != std::string::npos) base.erase(dot);
      v = base;
    } else if (k == "funcName") {
      v = record.funcName;
    } else if (k == "lineno") {
      v = static_cast<long long>(record.lineno);
    } else if (k == "thread") {
      v = static_cast<unsigned long long>(record.thread);
    } else if (k == "threadName") {
      v = record.threadName;
    } else if (k == "process") {
      v = static_cast<long long>(record.process);
    } else if (k == "processName") {
      v = std::string("MainProcess");
    } else {
      throw std::runtime_error("KeyError: '" + k + "'");
    }

    char conv = field.conversion;
    std::string shown;
    if (conv == 's' || conv == 'r') {
      if (auto* s = std::get_if<std::string>(&v))
        shown = conv == 's' ? *s : text::reprBytes(*s);
      else if (auto* d = std::get_if<double>(&v))
        shown = conv == 's' ? text::strFloat(*d) : text::reprFloat(*d);
      else if (auto* i = std::get_if<long long>(&v))
        shown = std::to_string(*i);
      else
        shown = std::to_string(std::get<unsigned long long>(v));
      // Precision cuts to the first N code points before padding, so "%(levelname).3s" on WARNING
      // gives "WAR".
      if (field.precision >= 0) shown = std::string(text::firstCodePoints(shown, field.precision));
      shown = pad(std::move(shown), field.flags, field.width);
    } else if (conv == 'c') {
      // %c takes a one-code-point string or an integer from 0 to 127; other integers, floats and
      // unsigned values all raise the OverflowError text.
      if (auto* s = std::get_if<std::string>(&v)) {
        if (text::codePoints(*s) != 1)
          throw std::runtime_error("TypeError: %c requires int or char");
        shown = *s;
      } else if (auto* i = std::get_if<long long>(&v); i && *i >= 0 && *i < 128) {
        shown = std::string(1, static_cast<char>(*i));
      } else {
        throw std::runtime_error("OverflowError: unsigned byte integer is out of range");
      }
      shown = pad(std::move(shown), field.flags, field.width);
    } else {
      // A string under a numeric conversion raises the TypeError wording Python uses, which
      // differs between float and integer conversions.
      if (std::holds_alternative<std::string>(v)) {
        bool isFloatConv = std::string_view("eEfFgG").find(conv) != std::string_view::npos;
        throw std::runtime_error(
            isFloatConv
                ? std::string("TypeError: float argument required, not str")
                // Only a string reaches here: record numbers take every conversion.
                : fmt::format("TypeError: %{} format: a number is required, not str", conv));
      }
      shown = printfNumber(field.flags, field.width, field.precision, conv, v);
    }
    out += shown;
  }
  // The exception text goes on the next line with one trailing newline dropped: "boom" and
  // "Traceback...\n" give "boom\nTraceback...".
  if (!record.excText.empty()) {
    if (!out.ends_with('\n')) out += '\n';
    std::string_view exc = record.excText;
    if (exc.ends_with('\n')) exc.remove_suffix(1);
    out += exc;
  }
  return out;
}

}  // namespace quonserver::logging
