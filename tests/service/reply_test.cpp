// Truth, len() and type names of replies: the worker's emptiness checks depend on them.
#include <gtest/gtest.h>

#include <limits>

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
  };
}

class ReplySemantics : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplySemantics, TruthLengthAndTypeAsPythonSeesThem) {
  const ReplyCase& c = GetParam();
  EXPECT_EQ(c.reply.truth(), c.truth);
  EXPECT_EQ(c.reply.length(), c.length);
  EXPECT_EQ(c.reply.typeName(), c.typeName);
}

INSTANTIATE_TEST_SUITE_P(Values, ReplySemantics, ::testing::ValuesIn(replyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Reply, KeepsWhichKindItHolds) {
  Reply bytes = Reply::fromBytes("[]");
  ASSERT_TRUE(bytes.isBytes());
  EXPECT_EQ(bytes.bytes(), "[]");  // raw bytes that look like JSON are still bytes
  Reply json = Reply::fromJson(nlohmann::json::array());
  ASSERT_TRUE(json.isJson());
  EXPECT_EQ(json.json(), nlohmann::json::array());
}

}  // namespace
}  // namespace quonserver::service
