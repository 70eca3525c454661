// SPDX-License-Identifier: Apache-2.0
// Python 2.7's str, repr, truth, len and type names of decoded values and byte strings.
#include "quonserver/python27/python_values.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace quonserver::text {
namespace {

using nlohmann::json;

// One decoded value with Python 2.7's repr, str, truth value, len and type name for it; length is
// nullopt where len() does not apply, for numbers, booleans and None.
struct ValueCase {
  const char* name;
  json value;
  const char* repr;
  const char* str;
  bool truth;
  std::optional<std::size_t> length;
  const char* typeName;
};

// Makes gtest show only the row's name.
void PrintTo(const ValueCase& c, std::ostream* os) {
  *os << c.name;
}

// One row per shape json.loads can give, as Python 2.7 prints and tests it.
std::vector<ValueCase> valueCases() {
  // Strings are unicode, so repr adds a u prefix and uses double quotes only when the text holds a
  // single quote and no double quote. length counts code points, not bytes: nonAscii is 10 bytes
  // but 4 long. Integers that fit in int64 are int; larger ones are long, whose repr gains an L.
  // Only empty containers and strings, zero, false and null are false, so "0" and [0] are true.
  // Under str's 12 significant digits 1e15 switches to exponent form, while repr keeps every digit
  // up to 1e16.
  return {
      {"emptyDict", json::object(), "{}", "{}", false, 0, "dict"},
      {"dict", json::parse(R"({"b": [1, 2.5, true], "a": null})"),
       "{u'a': None, u'b': [1, 2.5, True]}", "{u'a': None, u'b': [1, 2.5, True]}", true, 2, "dict"},
      {"emptyList", json::array(), "[]", "[]", false, 0, "list"},
      {"listOfZero", json::array({0}), "[0]", "[0]", true, 1, "list"},
      // Inside a container a float prints as its repr, also under str().
      {"listOfFloats", json::parse("[1.0, 0.1, 1e16, 2.5e-05, 0.0001, 1234567890123456.0]"),
       "[1.0, 0.1, 1e+16, 2.5e-05, 0.0001, 1234567890123456.0]",
       "[1.0, 0.1, 1e+16, 2.5e-05, 0.0001, 1234567890123456.0]", true, 6, "list"},
      {"emptyString", "", "u''", "", false, 0, "unicode"},
      {"stringZero", "0", "u'0'", "0", true, 1, "unicode"},
      {"singleQuote", "it's", "u\"it's\"", "it's", true, 4, "unicode"},
      {"bothQuotes", "both ' and \"", "u'both \\' and \"'", "both ' and \"", true, 12, "unicode"},
      {"escapes", "a\\b\n\t\r\x01\x7f", "u'a\\\\b\\n\\t\\r\\x01\\x7f'", "a\\b\n\t\r\x01\x7f", true,
       8, "unicode"},
      {"nonAscii", "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "u'h\\xe9\\u20ac\\U0001f600'",
       "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, 4, "unicode"},
      {"zero", 0, "0", "0", false, std::nullopt, "int"},
      {"negative", -7, "-7", "-7", true, std::nullopt, "int"},
      {"largestInt", std::numeric_limits<std::int64_t>::max(), "9223372036854775807",
       "9223372036854775807", true, std::nullopt, "int"},
      // Past a machine int json.loads gives a long: repr carries the L, str does not.
      {"smallestLong", json::parse("9223372036854775808"), "9223372036854775808L",
       "9223372036854775808", true, std::nullopt, "long"},
      {"largestLong", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615L",
       "18446744073709551615", true, std::nullopt, "long"},
      {"floatZero", 0.0, "0.0", "0.0", false, std::nullopt, "float"},
      {"floatMinusZero", -0.0, "-0.0", "-0.0", false, std::nullopt, "float"},
      {"floatNaN", std::numeric_limits<double>::quiet_NaN(), "nan", "nan", true, std::nullopt,
       "float"},
      {"floatInf", -std::numeric_limits<double>::infinity(), "-inf", "-inf", true, std::nullopt,
       "float"},
      // repr: shortest round trip; str: 12 significant digits.
      {"floatThird", 1.0 / 3, "0.3333333333333333", "0.333333333333", true, std::nullopt, "float"},
      {"floatLong", 123456789.12345679, "123456789.12345679", "123456789.123", true, std::nullopt,
       "float"},
      {"floatIntegral", 123456789012.0, "123456789012.0", "123456789012.0", true, std::nullopt,
       "float"},
      {"float1e15", 1e15, "1000000000000000.0", "1e+15", true, std::nullopt, "float"},
      {"float1e16", 1e16, "1e+16", "1e+16", true, std::nullopt, "float"},
      {"floatTiny", 2.5e-05, "2.5e-05", "2.5e-05", true, std::nullopt, "float"},
      {"floatHuge", 1.5e300, "1.5e+300", "1.5e+300", true, std::nullopt, "float"},
      {"true", true, "True", "True", true, std::nullopt, "bool"},
      {"false", false, "False", "False", false, std::nullopt, "bool"},
      {"null", nullptr, "None", "None", false, std::nullopt, "NoneType"},
  };
}

class PythonValue : public ::testing::TestWithParam<ValueCase> {};

// All five functions are checked against each row, so a change to one printing rule shows up as a
// named failing row.
TEST_P(PythonValue, PrintsAndTestsAsPython27) {
  const ValueCase& c = GetParam();
  EXPECT_EQ(repr(c.value), c.repr);
  EXPECT_EQ(str(c.value), c.str);
  EXPECT_EQ(truth(c.value), c.truth);
  EXPECT_EQ(length(c.value), c.length);
  EXPECT_EQ(typeName(c.value), c.typeName);
}

INSTANTIATE_TEST_SUITE_P(Values, PythonValue, ::testing::ValuesIn(valueCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A byte string and Python 2.7's repr of a str holding those bytes.
struct BytesCase {
  const char* name;
  std::string bytes;
  const char* repr;
};

void PrintTo(const BytesCase& c, std::ostream* os) {
  *os << c.name;
}

class BytesRepr : public ::testing::TestWithParam<BytesCase> {};

// Each byte stands on its own: printable ASCII stays, quotes follow the unicode rule, and others
// become \t, \n, \r or \x with two lowercase hex digits, with no u prefix.
TEST_P(BytesRepr, PrintsAsPython27Str) {
  EXPECT_EQ(reprBytes(GetParam().bytes), GetParam().repr);
}

// controlAndHighBytes is built with an explicit length of 7 because it holds a NUL byte, which
// would end a plain C string there.
INSTANTIATE_TEST_SUITE_P(Bytes, BytesRepr,
                         ::testing::Values(BytesCase{"empty", "", "''"},
                                           BytesCase{"plain", "abc", "'abc'"},
                                           BytesCase{"singleQuote", "it's", "\"it's\""},
                                           BytesCase{"bothQuotes", "'\"", "'\\'\"'"},
                                           BytesCase{"backslash", "a\\b", "'a\\\\b'"},
                                           BytesCase{"controlAndHighBytes",
                                                     std::string("\t\n\r\0\x1f\x7f\xff", 7),
                                                     "'\\t\\n\\r\\x00\\x1f\\x7f\\xff'"},
                                           // Bytes are bytes: UTF-8 is not decoded.
                                           BytesCase{"utf8", "caf\xC3\xA9", "'caf\\xc3\\xa9'"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A UTF-8 byte string and how many code points a decoder yields for it.
struct CodePointCase {
  const char* name;
  std::string utf8;
  std::size_t count;
};

void PrintTo(const CodePointCase& c, std::ostream* os) {
  *os << c.name;
}

class CodePoints : public ::testing::TestWithParam<CodePointCase> {};

// Each well-formed sequence counts once and every other byte counts alone, so "a\xC3" gives 2 and
// a three-byte overlong form gives 3.
TEST_P(CodePoints, CountsWhatADecoderSees) {
  EXPECT_EQ(codePoints(GetParam().utf8), GetParam().count);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CodePoints,
    ::testing::Values(CodePointCase{"empty", "", 0}, CodePointCase{"ascii", "abc", 3},
                      CodePointCase{"twoAndFourBytes", "h\xC3\xA9\xF0\x9F\x98\x80", 3},
                      // Each byte that starts no well-formed sequence counts once.
                      CodePointCase{"byteFF", "\xFF", 1}, CodePointCase{"cutShort", "a\xC3", 2},
                      CodePointCase{"loneContinuations", "\x80\x80", 2},
                      CodePointCase{"overlong", "\xE0\x80\x80", 3},
                      CodePointCase{"surrogate", "\xED\xA0\x80", 3},
                      CodePointCase{"aboveU10FFFF", "\xF4\x90\x80\x80", 4}),
    [](const auto& info) { return std::string(info.param.name); });

// firstCodePoints(s, n) keeps the bytes of the first n code points, so a two-byte character stays
// whole; 0 gives the empty string and an n past the end gives the whole input.
TEST(CodePoints, FirstCodePointsNeverSplitACharacter) {
  EXPECT_EQ(firstCodePoints("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(firstCodePoints("h\xC3\xA9llo", 0), "");
  EXPECT_EQ(firstCodePoints("ab", 5), "ab");
}

// A byte outside any valid UTF-8 sequence prints as \x with its own value, whether in the middle
// of the text or as a lone lead byte.
TEST(UnicodeRepr, BytesThatAreNotUtf8PrintAsTheirValue) {
  // The literal is split because a C++ hex escape takes every hex digit that follows, so "a\xFFb"
  // would read \xFFb as a single escape.
  EXPECT_EQ(reprUnicode(std::string("a\xFF") + "b"), "u'a\\xffb'");
  EXPECT_EQ(reprUnicode("\xC3"), "u'\\xc3'");
}

// reprBytes cuts the content at 3 bytes, closes the quote and then appends "...", and content
// exactly at the limit is left unmarked.
TEST(Limits, TextPastTheLimitIsCutAndMarked) {
  EXPECT_EQ(reprBytes("abcdef", 3), "'abc'...");
  EXPECT_EQ(reprBytes("abc", 3), "'abc'");
  const json list = json::array({1, 2, 3});
  // For a list the limit counts printed characters: "[1, 2" is 5, then "..." marks the cut; at 9
  // the complete "[1, 2, 3]" fits and stays unmarked.
  EXPECT_EQ(repr(list, {.hideMember = {}, .hiddenValue = {}, .showString = {}, .limit = 5}),
            "[1, 2...");
  EXPECT_EQ(repr(list, {.hideMember = {}, .hiddenValue = {}, .showString = {}, .limit = 9}),
            "[1, 2, 3]");
  // With limit 10 the output keeps the first 10 characters, "[7, 7, 7, ", and then "...".
  const json big(std::vector<int>(100'000, 7));
  EXPECT_EQ(repr(big, {.hideMember = {}, .hiddenValue = {}, .showString = {}, .limit = 10}),
            "[7, 7, 7, ...");
}

// hideMember is asked about each object key at every depth; a matching key keeps its name while
// its value, of any type, becomes hiddenValue verbatim. Only exact matches count, so "tokens"
// stays 3.
TEST(HiddenMembers, ReplacedAtAnyDepthWhateverTheirType) {
  const json value = json::parse(R"({"a": [{"token": {"x": 1}}], "token": 2, "tokens": 3})");
  const ReprOptions options{.hideMember = [](std::string_view k) { return k == "token"; },
                            .hiddenValue = "u'***'",
                            .showString = {},
                            .limit = {}};
  EXPECT_EQ(repr(value, options), "{u'a': [{u'token': u'***'}], u'token': u'***', u'tokens': 3}");
}

// Parses 200000 nested empty arrays, deep enough that one native stack frame per level could
// exhaust the stack.
TEST(DeepNesting, PrintsWithoutExhaustingTheStack) {
  constexpr std::size_t kDepth = 200'000;
  const std::string text = std::string(kDepth, '[') + std::string(kDepth, ']');
  const json deep = json::parse(text);
  // Nested empty lists print with no separators, so the expected output is the input text itself.
  EXPECT_EQ(repr(deep), text);
  EXPECT_EQ(str(deep), text);
}

}  // namespace
}  // namespace quonserver::text
