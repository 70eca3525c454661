// SPDX-License-Identifier: Apache-2.0
// Query strings, form bodies and request URLs as the original client's HTTP library built them.
#include <gtest/gtest.h>

#include "quonserver/service/form_encoding.h"
#include "quonserver/service/request_url.h"
#include "quonserver/service/service_errors.h"
#include "tests/support/case_name.h"

namespace quonserver::service {
namespace {

using nlohmann::json;

TEST(EncodeForm, EncodesAsFormDataWithSortedNames) {
  Params p{{"b", "two words"}, {"a", "x/y&z=\xC3\xA9"},
           {"n", nullptr},     {"l", json::array({1, nullptr, 2})},
           {"e", ""},          {"t", "a~b+c*"}};
  EXPECT_EQ(encodeForm(p), "a=x%2Fy%26z%3D%C3%A9&b=two+words&e=&l=1&l=2&t=a%7Eb%2Bc%2A");
}

TEST(EncodeForm, NonStringValuesUsePythonStr) {
  EXPECT_EQ(encodeForm({{"id", 5}, {"ok", true}, {"r", 1.5}}), "id=5&ok=True&r=1.5");
}

TEST(EncodeForm, NestedContainersNameTheParameter) {
  try {
    encodeForm({{"bad", json{{"k", 1}}}});
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("\"bad\""), std::string::npos) << e.what();
  }
  EXPECT_THROW(encodeForm({{"bad", json::array({json::array({1})})}}), std::invalid_argument);
}

struct PrepareCase {
  const char* url;
  Params params;
  const char* expected;
};

void PrintTo(const PrepareCase& c, std::ostream* os) {
  *os << "\"" << c.url << "\"";
}

class PrepareUrl : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(PrepareUrl, BuildsTheUrlThatGoesOnTheWire) {
  EXPECT_EQ(prepareUrl(GetParam().url, GetParam().params), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareUrl,
    ::testing::Values(PrepareCase{"https://h:1/describeSystem",
                                  {{"output", "json"}},
                                  "https://h:1/describeSystem?output=json"},
                      // Appended to an existing query; the old space becomes %20, the new one '+'.
                      PrepareCase{
                          "https://h/a?x=1&y=a b",
                          {{"b", "two words"},
                           {"a", "x/y&z=\xC3\xA9"},
                           {"n", nullptr},
                           {"l", json::array({1, 2})},
                           {"e", ""}},
                          "https://h/a?x=1&y=a%20b&a=x%2Fy%26z%3D%C3%A9&b=two+words&e=&l=1&l=2"},
                      PrepareCase{"https://h/a?", {{"output", "json"}}, "https://h/a?output=json"},
                      PrepareCase{"HTTPS://Host.Example:8443/Doc.PDF#page=2",
                                  {{"output", "json"}},
                                  "https://host.example:8443/Doc.PDF?output=json"},
                      PrepareCase{"https://h", {}, "https://h/"},
                      // %7E from the form encoder is an unreserved escape and is sent as '~'.
                      PrepareCase{"https://h/x", {{"t", "a~b"}}, "https://h/x?t=a~b"},
                      PrepareCase{"https://h/%41%2F%zz", {}, "https://h/%2541%252F%25zz"},
                      PrepareCase{"https://h/%41%2F?q=%7e", {}, "https://h/A%2F?q=~"},
                      PrepareCase{"https://user:Pw@H/x", {}, "https://user:Pw@h/x"}),
    [](const auto& info) { return quonserver::testing::caseName(info.index, info.param.url); });

struct BadUrlCase {
  const char* url;
  const char* message;
};

void PrintTo(const BadUrlCase& c, std::ostream* os) {
  *os << "\"" << c.url << "\"";
}

class PrepareUrlRejects : public ::testing::TestWithParam<BadUrlCase> {};

TEST_P(PrepareUrlRejects, WithAMessageNamingTheUrl) {
  try {
    prepareUrl(GetParam().url, {});
    FAIL() << "accepted " << GetParam().url;
  } catch (const InvalidUrlError& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareUrlRejects,
    ::testing::Values(
        BadUrlCase{"/describeSystem?token=s3cret",
                   "Invalid URL '/describeSystem': No scheme supplied. Perhaps you meant "
                   "http:///describeSystem?"},
        BadUrlCase{"localhost:8080/x", "No connection adapters were found for 'localhost:8080/x'"},
        BadUrlCase{"ftp://f/x", "No connection adapters were found for 'ftp://f/x'"},
        BadUrlCase{"https:///x", "Invalid URL 'https:///x': No host supplied"},
        BadUrlCase{"https:relative", "Invalid URL 'https:relative': No host supplied"},
        // Credentials and queries never come back in the message, whatever the shape.
        BadUrlCase{"user:PASS@host/doc?sig=SIG",
                   "No connection adapters were found for 'host/doc'"},
        BadUrlCase{"https://user:PASS@/x?sig=SIG", "Invalid URL 'https:///x': No host supplied"},
        BadUrlCase{"https:user:PASS@host/doc", "Invalid URL 'https:host/doc': No host supplied"}),
    [](const auto& info) { return quonserver::testing::caseName(info.index, info.param.url); });

}  // namespace
}  // namespace quonserver::service
