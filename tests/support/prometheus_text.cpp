// SPDX-License-Identifier: Apache-2.0
// Strict Prometheus text parser used by the metrics tests.
#include "tests/support/prometheus_text.h"

#include <fmt/format.h>
#include <cmath>
#include <cstdlib>
#include <set>

namespace quonserver::testing {

namespace {

// The first character must be a letter, '_' or ':', and later ones may also be digits, so "x1"
// passes and "1x" fails.
bool isMetricName(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Label names additionally reject ':' and the reserved "__" prefix, so "__name" and "a:b" both
// fail.
bool isLabelName(std::string_view s) {
  return isMetricName(s) && s.find(':') == std::string_view::npos && !s.starts_with("__");
}

// The spelled-out infinities and NaN are matched first. Any other text must be made only of
// digits, '.', 'e', 'E', '+' and '-', and strtod must consume all of it, so "1.5" passes and
// "1.5x" or "0x1p3" is rejected.
double parseValue(std::string_view s) {
  if (s == "+Inf" || s == "Inf") return INFINITY;
  if (s == "-Inf") return -INFINITY;
  if (s == "NaN") return NAN;
  if (s.empty() || s.find_first_not_of("0123456789.eE+-") != std::string_view::npos)
    throw std::invalid_argument("bad value");
  std::string copy(s);
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) throw std::invalid_argument("bad value");
  return v;
}

// HELP text: only \\ and \n escapes.
std::string unescapeHelp(std::string_view s) {
  // Two characters, backslash and 'n', become a single newline in the result.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) throw std::invalid_argument("dangling escape in HELP");
    if (s[i] == '\\')
      out += '\\';
    else if (s[i] == 'n')
      out += '\n';
    else
      throw std::invalid_argument("bad escape in HELP");
  }
  return out;
}

// A cursor over one sample line. At the end, peek() returns '\0', so expect() fails there with the
// position rather than reading past the line.
struct Reader {
  std::string_view line;
  std::size_t pos = 0;

  bool done() const { return pos == line.size(); }
  char peek() const { return done() ? '\0' : line[pos]; }
  void expect(char c) {
    if (peek() != c) throw std::invalid_argument(fmt::format("expected '{}' at {}", c, pos));
    ++pos;
  }
  // Reads up to the next delimiter without consuming it, and may return an empty view, which the
  // callers reject as a bad name.
  std::string_view name() {
    auto start = pos;
    while (!done() && line[pos] != '{' && line[pos] != ' ' && line[pos] != '=' &&
           line[pos] != ',' && line[pos] != '}')
      ++pos;
    return line.substr(start, pos - start);
  }
  // Only \\, \" and \n are accepted inside a label value, and reaching the line's end before the
  // closing quote throws.
  std::string quoted() {
    expect('"');
    std::string out;
    while (true) {
      if (done()) throw std::invalid_argument("unterminated label value");
      char c = line[pos++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (done()) throw std::invalid_argument("dangling escape in label value");
      char e = line[pos++];
      if (e == '\\' || e == '"')
        out += e;
      else if (e == 'n')
        out += '\n';
      else
        throw std::invalid_argument("bad escape in label value");
    }
  }
};

// A sample has the shape name, optional {labels}, one space, the value, and an optional timestamp.
// The timestamp is only checked, never stored.
PromSample parseSample(std::string_view line) {
  Reader r{line};
  PromSample sample;
  sample.name = std::string(r.name());
  if (!isMetricName(sample.name)) throw std::invalid_argument("bad metric name");
  if (r.peek() == '{') {
    r.expect('{');
    // Each pass reads name="value" and then requires ',' or '}'. An empty brace pair is accepted,
    // but {a="1",} is rejected.
    while (r.peek() != '}') {
      std::string label(r.name());
      if (!isLabelName(label)) throw std::invalid_argument("bad label name '" + label + "'");
      r.expect('=');
      if (!sample.labels.emplace(label, r.quoted()).second)
        throw std::invalid_argument("label '" + label + "' given twice");
      if (r.peek() == ',') {
        r.expect(',');
        if (r.peek() == '}') throw std::invalid_argument("trailing comma in labels");
      } else if (r.peek() != '}') {
        throw std::invalid_argument("expected ',' or '}' after a label");
      }
    }
    r.expect('}');
  }
  r.expect(' ');
  // The value runs to the next space. Anything after that space must be a nonempty run of digits
  // and '-'.
  auto rest = line.substr(r.pos);
  auto space = rest.find(' ');
  sample.value = parseValue(rest.substr(0, space));
  if (space != std::string_view::npos) {
    auto ts = rest.substr(space + 1);
    if (ts.empty() || ts.find_first_not_of("-0123456789") != std::string_view::npos)
      throw std::invalid_argument("bad timestamp");
  }
  return sample;
}

// The family a sample belongs to: the name itself, or a histogram/summary's base name.
std::string familyOf(const std::string& name, const std::map<std::string, PromFamily>& families) {
  // An exact family name wins. Otherwise _bucket, _sum and _count map to a histogram base name,
  // and only _sum and _count map to a summary base name.
  if (families.count(name)) return name;
  for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
    if (!name.ends_with(suffix)) continue;
    auto base = name.substr(0, name.size() - suffix.size());
    auto it = families.find(base);
    if (it == families.end()) continue;
    if (it->second.type == "histogram" || (it->second.type == "summary" && suffix != "_bucket"))
      return base;
  }
  throw std::invalid_argument("sample '" + name + "' has no TYPE line before it");
}

// Samples are grouped by series key with "le" removed. Each group needs buckets, a _sum and a
// _count. Bucket bounds must strictly increase, counts must not decrease, the last bound must be
// infinite, and that bucket's count must equal _count.
void checkHistogram(const std::string& name, const PromFamily& family) {
  // Group by the labels other than le.
  struct Group {
    std::vector<std::pair<double, double>> buckets;
    bool hasSum = false;
    bool hasCount = false;
    double count = 0;
  };
  std::map<std::string, Group> groups;
  for (const auto& s : family.samples) {
    auto labels = s.labels;
    auto le = labels.find("le");
    bool isBucket = s.name == name + "_bucket";
    // A _bucket sample without "le", or a _sum or _count sample with it, throws.
    if (isBucket != (le != labels.end()))
      throw std::invalid_argument(name + ": le belongs on buckets and only there");
    std::string le_text = isBucket ? le->second : "";
    if (isBucket) labels.erase(le);
    auto& g = groups[seriesKey(name, labels)];
    if (isBucket) {
      g.buckets.emplace_back(parseValue(le_text), s.value);
    } else if (s.name == name + "_sum") {
      g.hasSum = true;
    } else {
      g.hasCount = true;
      g.count = s.value;
    }
  }
  for (const auto& [key, g] : groups) {
    if (g.buckets.empty() || !g.hasSum || !g.hasCount)
      throw std::invalid_argument(key + ": histogram needs buckets, _sum and _count");
    for (std::size_t i = 1; i < g.buckets.size(); ++i) {
      // A negated comparison, so a NaN bound also fails.
      if (!(g.buckets[i].first > g.buckets[i - 1].first))
        throw std::invalid_argument(key + ": bucket bounds must increase");
      if (g.buckets[i].second < g.buckets[i - 1].second)
        throw std::invalid_argument(key + ": bucket counts must be cumulative");
    }
    if (!std::isinf(g.buckets.back().first))
      throw std::invalid_argument(key + ": the last bucket must be +Inf");
    if (g.buckets.back().second != g.count)
      throw std::invalid_argument(key + ": _count differs from the +Inf bucket");
  }
}

}  // namespace

// Label values are inserted without escaping, in the container's iteration order. For example,
// name "x" with labels {a:"1"} gives x{a="1"}.
std::string seriesKey(const std::string& name, const PromLabels& labels) {
  std::string key = name;
  if (labels.empty()) return key;
  key += '{';
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) key += ',';
    first = false;
    key += k + "=\"" + v + "\"";
  }
  return key + '}';
}

// Every call rebuilds the map from all families. seenSeries keeps keys unique, so no entry
// overwrites another.
std::map<std::string, double> PromText::series() const {
  std::map<std::string, double> out;
  for (const auto& [_, family] : families)
    for (const auto& s : family.samples) out[seriesKey(s.name, s.labels)] = s.value;
  return out;
}

// Throws out_of_range, not invalid_argument, when the series is absent.
double PromText::value(const std::string& name, const PromLabels& labels) const {
  auto all = series();
  auto it = all.find(seriesKey(name, labels));
  if (it == all.end()) throw std::out_of_range("no series " + seriesKey(name, labels));
  return it->second;
}

PromText parsePrometheusText(std::string_view text) {
  // The transparent comparator lets the string_view type value be looked up without building a
  // string.
  static const std::set<std::string, std::less<>> kTypes = {"counter", "gauge", "histogram",
                                                            "summary", "untyped"};
  // The trailing line feed guarantees that find() below always finds a newline, so end is never
  // npos.
  if (text.empty() || text.back() != '\n')
    throw std::invalid_argument("the text must end with a line feed");
  PromText result;
  std::set<std::string> seenSeries;
  // A family is closed once a line for a different family follows it. Samples or metadata for a
  // closed family are then errors.
  std::set<std::string> closedFamilies;  // families whose samples are behind us
  std::string current;                   // family of the samples being read
  std::size_t lineNumber = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    auto line = text.substr(start, end - start);
    start = end + 1;
    ++lineNumber;
    try {
      // Blank lines and CR line endings are rejected as malformed.
      if (line.empty()) throw std::invalid_argument("empty line");
      if (line.find('\r') != std::string_view::npos) throw std::invalid_argument("carriage return");
      if (line.front() == '#') {
        bool help = line.starts_with("# HELP ");
        bool type = line.starts_with("# TYPE ");
        if (!help && !type) throw std::invalid_argument("comment that is neither HELP nor TYPE");
        // "# HELP " and "# TYPE " are both seven characters, so the same offset works for either.
        auto rest = line.substr(7);
        auto space = rest.find(' ');
        if (space == std::string_view::npos) throw std::invalid_argument("HELP/TYPE without text");
        std::string name(rest.substr(0, space));
        auto value = rest.substr(space + 1);
        if (!isMetricName(name)) throw std::invalid_argument("bad metric name '" + name + "'");
        // Metadata must come before the family's first sample, whether or not the family is still
        // current.
        if (closedFamilies.count(name) ||
            (current == name && !result.families[name].samples.empty()))
          throw std::invalid_argument("HELP/TYPE of '" + name + "' after its samples");
        auto& family = result.families[name];
        if (help) {
          if (!family.help.empty()) throw std::invalid_argument("second HELP for " + name);
          family.help = unescapeHelp(value);
          if (family.help.empty()) throw std::invalid_argument("empty HELP for " + name);
        } else {
          if (!family.type.empty()) throw std::invalid_argument("second TYPE for " + name);
          if (!kTypes.count(value)) throw std::invalid_argument("unknown type");
          family.type = std::string(value);
        }
        // Moving to a new name closes the previous family.
        if (current != name) {
          if (!current.empty()) closedFamilies.insert(current);
          current = name;
        }
        continue;
      }
      auto sample = parseSample(line);
      auto familyName = familyOf(sample.name, result.families);
      // Example: TYPE a, a sample of a, TYPE b, then another sample of a fails, because a was
      // closed when b began.
      if (familyName != current || closedFamilies.count(familyName))
        throw std::invalid_argument("samples of '" + familyName + "' are not contiguous");
      auto& family = result.families[familyName];
      if (family.type.empty()) throw std::invalid_argument("no TYPE for " + familyName);
      if (!seenSeries.insert(seriesKey(sample.name, sample.labels)).second)
        throw std::invalid_argument("series given twice");
      // Counter values, histogram buckets and _count must be non-negative, and the negated test
      // rejects NaN too. A histogram's _sum may be negative.
      bool counts = family.type == "counter" ||
                    (family.type == "histogram" && sample.name != familyName + "_sum");
      if (counts && !(sample.value >= 0))
        throw std::invalid_argument("a counter must be a non-negative number");
      family.samples.push_back(std::move(sample));
    } catch (const std::invalid_argument& e) {
      // Only invalid_argument is rewrapped with the line number and text. Errors from the checks
      // after the loop carry no line.
      throw std::invalid_argument(fmt::format("line {}: {}: {}", lineNumber, e.what(), line));
    }
  }
  // A family that only ever had HELP fails here, and histograms get their cross-sample checks only
  // once every line has been read.
  for (const auto& [name, family] : result.families) {
    if (family.type.empty()) throw std::invalid_argument(name + ": HELP without TYPE");
    if (family.type == "histogram") checkHistogram(name, family);
  }
  return result;
}

}  // namespace quonserver::testing
