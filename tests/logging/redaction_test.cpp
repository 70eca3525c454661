// SPDX-License-Identifier: Apache-2.0
// Decoded replies as Python 2.7 prints them, with secrets masked at any depth.
#include "quonserver/logging/redaction.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/case_name.h"

namespace quonserver::logging {
namespace {

using nlohmann::json;

struct ReprCase {
  const char* jsonText;
  const char* expected;
};

void PrintTo(const ReprCase& c, std::ostream* os) {
  *os << c.jsonText;
}

class ReprTest : public ::testing::TestWithParam<ReprCase> {};

TEST_P(ReprTest, PrintsAsPython27) {
  EXPECT_EQ(redactedRepr(json::parse(GetParam().jsonText)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ReprTest,
    ::testing::Values(
        ReprCase{R"({"id": 7, "token": "abc"})", "{u'id': 7, u'token': u'***'}"},
        ReprCase{R"({"ok": true, "no": false, "none": null, "list": [], "obj": {}})",
                 "{u'list': [], u'no': False, u'none': None, u'obj': {}, u'ok': True}"},
        ReprCase{R"([1, -2, 1.0, 0.1, 2.5e-05, 0.0001, 1e16, 1234567890123456.0, 1.5e300])",
                 "[1, -2, 1.0, 0.1, 2.5e-05, 0.0001, 1e+16, 1234567890123456.0, 1.5e+300]"},
        ReprCase{R"(18446744073709551615)", "18446744073709551615L"},
        ReprCase{R"("it's")", "u\"it's\""}, ReprCase{R"("both ' and \"")", "u'both \\' and \"'"},
        ReprCase{R"("a\\b\n\t\r\u0001\u007f")", "u'a\\\\b\\n\\t\\r\\x01\\x7f'"},
        ReprCase{R"("\u00e9\u20ac\ud83d\ude00")", "u'\\xe9\\u20ac\\U0001f600'"},
        ReprCase{R"({"a": {"refresh_token": "r", "jobs": [{"password": "p", "n": 1.5}]}})",
                 "{u'a': {u'jobs': [{u'n': 1.5, u'password': u'***'}], u'refresh_token': u'***'}}"},
        ReprCase{R"({"Access_Token": "x", "client_secret": {"nested": "y"}, "secret": [1]})",
                 "{u'Access_Token': u'***', u'client_secret': u'***', u'secret': u'***'}"},
        ReprCase{R"({"tokens": "not a secret name", "token_type": "bearer"})",
                 "{u'token_type': u'bearer', u'tokens': u'not a secret name'}"},
        // The relay's own configuration key and other case styles are the same names.
        ReprCase{R"({"refreshToken": "r", "accessToken": "a", "REFRESH-TOKEN": "x", "apiKey": 5})",
                 "{u'REFRESH-TOKEN': u'***', u'accessToken': u'***', u'apiKey': u'***', "
                 "u'refreshToken': u'***'}"},
        // Strings are shown as links are at DEBUG: no user information, secret parameters masked.
        ReprCase{
            R"({"websocketUrl": "wss://h/ws?ticket=T&v=2", "next": ["https://u:p@h/d?sig=S"]})",
            "{u'next': [u'https://h/d?sig=***'], u'websocketUrl': u'wss://h/ws?ticket=***&v=2'}"}),
    [](const auto& info) {
      return quonserver::testing::caseName(info.index, info.param.jsonText);
    });

TEST(Redaction, NoSecretValueSurvivesAnywhere) {
  json reply = json::parse(R"({"access_token": "AT-123", "expires_in": 3600,
    "data": [{"refresh_token": "RT-456"}, {"x": {"PASSWORD": "PW-789", "token": 42}}]})");
  std::string text = redactedRepr(reply);
  for (const char* secret : {"AT-123", "RT-456", "PW-789", "42"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  EXPECT_NE(text.find("3600"), std::string::npos);
}

// Above DEBUG every string loses its query too, whatever the name of the parameter.
TEST(Redaction, RecordsAboveDebugShowNoQueryAtAll) {
  json job = json::parse(R"({"id": 7, "href": {"url": "https://user:PW@cdn/d?Policy=P&x=X",
    "password": "PW", "mirror": "user:PW@cdn2/d#frag"}})");
  EXPECT_EQ(recordRepr(job, 200),
            "{u'href': {u'mirror': u'cdn2/d', u'password': u'***', u'url': u'https://cdn/d'}, "
            "u'id': 7}");
  EXPECT_EQ(recordRepr(json("https://user:PW@cdn/d?Policy=P"), 12), "u'https://cd...");
}

}  // namespace
}  // namespace quonserver::logging
