// SPDX-License-Identifier: Apache-2.0
// Replies keep the bytes received and decode them lazily; truth, len() and type names follow
// Python, since the worker's emptiness checks depend on them.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "quonserver/service/reply.h"

namespace quonserver::service {
namespace {

struct ReplyCase {
  const char* name;
  Reply reply;
  bool truth;
  std::optional<std::size_t> length;
  const char* typeName;
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<ReplyCase> replyCases() {
  using nlohmann::json;
  return {
      {"emptyObject", Reply::fromJson(json::object()), false, 0, "dict"},
      {"objectWithNull", Reply::fromJson(json{{"a", nullptr}}), true, 1, "dict"},
      {"emptyArray", Reply::fromJson(json::array()), false, 0, "list"},
      {"arrayOfZero", Reply::fromJson(json::array({0})), true, 1, "list"},
      {"arrayOfNull", Reply::fromJson(json::array({nullptr})), true, 1, "list"},
      {"emptyString", Reply::fromJson(""), false, 0, "unicode"},
      {"stringZero", Reply::fromJson("0"), true, 1, "unicode"},
      {"stringFalse", Reply::fromJson("false"), true, 5, "unicode"},
      {"stringBlank", Reply::fromJson(" "), true, 1, "unicode"},
      {"stringCountsCodePoints", Reply::fromJson("h\xC3\xA9\xF0\x9F\x98\x80"), true, 3, "unicode"},
      {"zero", Reply::fromJson(0), false, std::nullopt, "int"},
      {"minusOne", Reply::fromJson(-1), true, std::nullopt, "int"},
      {"unsignedZero", Reply::fromJson(0u), false, std::nullopt, "int"},
      {"hugeUnsigned", Reply::fromJson(std::numeric_limits<std::uint64_t>::max()), true,
       std::nullopt, "long"},
      {"floatZero", Reply::fromJson(0.0), false, std::nullopt, "float"},
      {"floatMinusZero", Reply::fromJson(-0.0), false, std::nullopt, "float"},
      {"floatNaN", Reply::fromJson(std::numeric_limits<double>::quiet_NaN()), true, std::nullopt,
       "float"},
      {"floatHalf", Reply::fromJson(0.5), true, std::nullopt, "float"},
      {"false", Reply::fromJson(false), false, std::nullopt, "bool"},
      {"true", Reply::fromJson(true), true, std::nullopt, "bool"},
      {"null", Reply::fromJson(nullptr), false, std::nullopt, "NoneType"},
      {"emptyBytes", Reply::fromBytes(""), false, 0, "str"},
      {"pdfBytes", Reply::fromBytes(std::string("%PDF-1.4\0\xff", 10)), true, 10, "str"},
      {"defaultIsEmptyBytes", Reply(), false, 0, "str"},
      {"rawBodyDecodesToList", Reply::fromBytes("[0, 0]"), true, 2, "list"},
      {"rawBodyDecodesToFalse", Reply::fromBytes(" false "), false, std::nullopt, "bool"},
  };
}

class ReplySemantics : public ::testing::TestWithParam<ReplyCase> {};

// Each case checks the three Python views together, because one Reply can decode differently from
// how its bytes look: " false " has 7 bytes yet is falsy and has no length, since it decodes to a
// bool.
TEST_P(ReplySemantics, TruthLengthAndTypeAsPythonSeesThem) {
  const ReplyCase& c = GetParam();
  EXPECT_EQ(c.reply.truth(), c.truth);
  // The length is compared as an optional, so a nullopt expected for a value without len() fails
  // if the reply reports any number, zero included.
  EXPECT_EQ(c.reply.length(), c.length);
  EXPECT_EQ(c.reply.typeName(), c.typeName);
}

INSTANTIATE_TEST_SUITE_P(Values, ReplySemantics, ::testing::ValuesIn(replyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct BodyCase {
  const char* name;
  std::string body;
  bool json;
};

void PrintTo(const BodyCase& c, std::ostream* os) {
  *os << c.name;
}

class ReplyBody : public ::testing::TestWithParam<BodyCase> {};

// Whatever the body, the reply keeps its exact bytes; the value is there only when they decode.
TEST_P(ReplyBody, KeepsTheExactBytesAndDecodesOnlyJson) {
  // Each body goes through fromBytes only, so whether it counts as JSON is decided by the reply's
  // own decoding, checked against the flag.
  const BodyCase& c = GetParam();
  const Reply reply = Reply::fromBytes(c.body);
  EXPECT_EQ(reply.body(), c.body);
  EXPECT_EQ(reply.bytes(), c.body);
  // ASSERT, not EXPECT: the branches below assume the decoding matched, and json() on a non-JSON
  // body would throw.
  ASSERT_EQ(reply.isJson(), c.json);
  EXPECT_EQ(reply.isBytes(), !c.json);
  if (c.json) {
    EXPECT_EQ(reply.json(), nlohmann::json::parse(c.body));
  } else {
    // A body that is not JSON has no value: asking for one is a logic_error, while typeName and
    // length describe the raw bytes, e.g. 13 for the PDF case with its embedded NUL.
    EXPECT_THROW(reply.json(), std::logic_error);
    EXPECT_EQ(reply.typeName(), "str");
    EXPECT_EQ(reply.length(), c.body.size());
  }
  // Checked again after json(), typeName() and length() have run, so lazy decoding must leave the
  // stored bytes untouched.
  EXPECT_EQ(reply.body(), c.body);  // decoding changed nothing
}

// Wraps inner in depth brackets on each side, e.g. nested(2, "7") gives "[[7]]".
std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// The bracketsInsideStrings case builds ["[[[...\"["]: one array holding a string of 2 * maxDepth
// brackets with an escaped quote, so depth is 1 outside the string and the escape must not end the
// string early.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ReplyBody,
    ::testing::Values(
        // A document that happens to be JSON keeps its spelling in body().
        BodyCase{"spacedObject", "{ \"b\" : 1 ,\"a\":[ 1.50 ] }", true},
        BodyCase{"scalarWithBlanks", " \r\n\t5 ", true}, BodyCase{"null", "null", true},
        BodyCase{"byteOrderMark", "\xEF\xBB\xBF[1]", true}, BodyCase{"empty", "", false},
        BodyCase{"blank", " \n", false},
        BodyCase{"pdf", std::string("%PDF-1.4\n\0\xff\xfe", 13), false},
        BodyCase{"html", "<html>busy</html>", false}, BodyCase{"trailingGarbage", "[1] x", false},
        BodyCase{"invalidUtf8InString", "\"\xff\"", false}, BodyCase{"pythonOnlyNaN", "NaN", false},
        // Nesting is counted outside strings only, and up to the limit it decodes.
        BodyCase{"deepestAllowed", nested(Reply::maxDepth, "7"), true},
        BodyCase{"tooDeep", nested(Reply::maxDepth + 1), false},
        BodyCase{"tooDeepObjects", std::string(Reply::maxDepth + 1, '{'), false},
        BodyCase{"bracketsInsideStrings",
                 "[\"" + std::string(2 * Reply::maxDepth, '[') + "\\\"[\"]", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Reply, FromJsonCarriesTheValueAndItsText) {
  const Reply reply = Reply::fromJson(nlohmann::json{{"a", 1}});
  ASSERT_TRUE(reply.isJson());
  EXPECT_EQ(reply.json(), (nlohmann::json{{"a", 1}}));
  // The text of a reply built from a value is its compact serialization, with no spaces, unlike
  // the kept spelling of a parsed body.
  EXPECT_EQ(reply.body(), R"({"a":1})");
}

TEST(Reply, CopiesKeepBodyAndValue) {
  const Reply original = Reply::fromBytes("[1, 2]");
  ASSERT_TRUE(original.isJson());
  // The copy must carry the decoded value and not only the bytes: a length of 2 counts the list's
  // items, where the bytes alone would give 6.
  const Reply copy = original;
  EXPECT_EQ(copy.body(), "[1, 2]");
  EXPECT_EQ(copy.length(), 2u);
}

}  // namespace
}  // namespace quonserver::service
