// SPDX-License-Identifier: Apache-2.0
// Case folding, scheme syntax, percent-encoding and log-safe URLs.
#include "quonserver/text/url_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/case_name.h"

namespace quonserver::text {
namespace {

TEST(CaseFolding, OnlyAsciiLettersChange) {
  EXPECT_EQ(lower("HTTPS://Host-1.EXAMPLE:8443/Path"), "https://host-1.example:8443/path");
  EXPECT_EQ(lower("\xC3\x89T\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // UTF-8 bytes are kept
  EXPECT_TRUE(equalsIgnoringCase("Bearer", "bEARER"));
  EXPECT_FALSE(equalsIgnoringCase("Bearer", "Bearer "));
  EXPECT_FALSE(equalsIgnoringCase("token", "tokem"));
}

struct SchemeCase {
  const char* text;
  bool scheme;
};

void PrintTo(const SchemeCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.text);
}

std::string nameOf(Spaces spaces) {
  return spaces == Spaces::plus ? "plus" : "percent";
}

class Scheme : public ::testing::TestWithParam<SchemeCase> {};

TEST_P(Scheme, AcceptsLettersDigitsPlusMinusDot) {
  EXPECT_EQ(isScheme(GetParam().text), GetParam().scheme) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Texts, Scheme,
                         ::testing::Values(SchemeCase{"https", true}, SchemeCase{"svn+ssh", true},
                                           SchemeCase{"a.b-c", true}, SchemeCase{"9p", true},
                                           SchemeCase{"", false}, SchemeCase{"/x", false},
                                           SchemeCase{"ht tp", false}, SchemeCase{"h_t", false}),
                         [](const auto& info) {
                           return quonserver::testing::caseName(info.index, info.param.text);
                         });

struct EncodeCase {
  std::string text;
  const char* safe;
  Spaces spaces;
  const char* encoded;
};

void PrintTo(const EncodeCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.text) << " with spaces as " << nameOf(c.spaces);
}

class PercentEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(PercentEncode, KeepsUnreservedAndSafeBytes) {
  const EncodeCase& c = GetParam();
  EXPECT_EQ(percentEncode(c.text, c.safe, c.spaces), c.encoded);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PercentEncode,
    ::testing::Values(
        // Form encoding: '+' for a space, '~' encoded as Python 2.7 encodes it.
        EncodeCase{"two words", "", Spaces::plus, "two+words"},
        EncodeCase{"x/y&z=\xC3\xA9~+*", "", Spaces::plus, "x%2Fy%26z%3D%C3%A9%7E%2B%2A"},
        EncodeCase{"Az09_.-", "", Spaces::plus, "Az09_.-"},
        EncodeCase{std::string("\0\xFF", 2), "", Spaces::percent, "%00%FF"},
        // URL re-quoting: a space is %20 and the safe set stays raw.
        EncodeCase{"/a b?x=1&y=~", "/?=&~", Spaces::percent, "/a%20b?x=1&y=~"}),
    [](const auto& info) {
      return quonserver::testing::caseName(info.index,
                                           info.param.text + " " + nameOf(info.param.spaces));
    });

struct DecodeCase {
  const char* text;
  Spaces spaces;
  std::optional<std::string> decoded;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.text) << " with spaces as " << nameOf(c.spaces);
}

class PercentDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PercentDecode, DecodesEscapesAndRejectsBadOnes) {
  EXPECT_EQ(percentDecode(GetParam().text, GetParam().spaces), GetParam().decoded)
      << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Texts, PercentDecode,
                         ::testing::Values(DecodeCase{"two+words%21", Spaces::plus, "two words!"},
                                           DecodeCase{"a+b", Spaces::percent, "a+b"},
                                           DecodeCase{"%C3%a9%00", Spaces::plus,
                                                      std::string("\xC3\xA9\0", 3)},
                                           DecodeCase{"%", Spaces::plus, std::nullopt},
                                           DecodeCase{"ab%4", Spaces::plus, std::nullopt},
                                           DecodeCase{"%zz", Spaces::plus, std::nullopt}),
                         [](const auto& info) {
                           return quonserver::testing::caseName(
                               info.index, info.param.text + (" " + nameOf(info.param.spaces)));
                         });

TEST(HexDigits, ValueOrMinusOne) {
  EXPECT_EQ(hexDigitValue('0'), 0);
  EXPECT_EQ(hexDigitValue('a'), 10);
  EXPECT_EQ(hexDigitValue('F'), 15);
  EXPECT_EQ(hexDigitValue('g'), -1);
}

struct LogUrlCase {
  const char* url;
  const char* shown;  // above DEBUG: no query or fragment
  const char* debug;  // at DEBUG: secret parameters masked
};

void PrintTo(const LogUrlCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.url);
}

class UrlForLog : public ::testing::TestWithParam<LogUrlCase> {};

TEST_P(UrlForLog, DropsCredentialsAndTheQueryOrItsSecrets) {
  EXPECT_EQ(urlForLog(GetParam().url), GetParam().shown);
  EXPECT_EQ(urlForLog(GetParam().url, UrlDetail::maskedQuery), GetParam().debug);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, UrlForLog,
    ::testing::Values(
        LogUrlCase{"https://h/doc.pdf?sig=abc#p", "https://h/doc.pdf",
                   "https://h/doc.pdf?sig=***#p"},
        LogUrlCase{"https://h/doc.pdf#p?x", "https://h/doc.pdf", "https://h/doc.pdf#p?x"},
        LogUrlCase{"https://h/x", "https://h/x", "https://h/x"},
        LogUrlCase{"https://user:pw@h:8443/x?t=1", "https://h:8443/x", "https://h:8443/x?t=1"},
        LogUrlCase{"https://a@b@h", "https://h", "https://h"},
        // An '@' in the path, a relative URL or a mail address is no user information.
        LogUrlCase{"https://h/a@b", "https://h/a@b", "https://h/a@b"},
        LogUrlCase{"/describeSystem?token=s", "/describeSystem", "/describeSystem?token=***"},
        LogUrlCase{"mailto:x@y", "mailto:x@y", "mailto:x@y"},
        LogUrlCase{"//u:p@other/x", "//other/x", "//other/x"},
        // User information without "//", or further on in the text, goes as well.
        LogUrlCase{"user:PASS@host/doc?sig=SIG", "host/doc", "host/doc?sig=***"},
        LogUrlCase{"https:user:PASS@host/doc", "https:host/doc", "https:host/doc"},
        LogUrlCase{"https://svc/ https://user:PASS@host/doc", "https://svc/ https://host/doc",
                   "https://svc/ https://host/doc"},
        // An unbalanced bracket does not stop the user information from going.
        LogUrlCase{"https://user:PASS@[::1/doc?sig=SIG", "https://[::1/doc",
                   "https://[::1/doc?sig=***"},
        LogUrlCase{"https://[::1]:8443/d", "https://[::1]:8443/d", "https://[::1]:8443/d"},
        // A raw '/', '?' or '#' in a password cuts the authority short: its port is no number.
        LogUrlCase{"https://user:PA/SS@host/doc", "https://user:***", "https://user:***"},
        LogUrlCase{"https://user:PA?SS@host/doc", "https://user:***", "https://user:***"},
        LogUrlCase{"https://user:PA#SS@host/doc?sig=SIG", "https://user:***", "https://user:***"},
        // Names in any case style; values holding credentials, encoded or not.
        LogUrlCase{"wss://h/ws?ticket=T&v=2&X-Amz-Signature=S&accessToken=A&api%5Fkey=K",
                   "wss://h/ws",
                   "wss://h/ws?ticket=***&v=2&X-Amz-Signature=***&accessToken=***&api%5Fkey=***"},
        LogUrlCase{"https://h/?next=https%3A%2F%2Fu%3APASS%40x&page=2#access_token=A&state=3",
                   "https://h/", "https://h/?next=***&page=2#access_token=***&state=3"},
        LogUrlCase{"https://h/?u:PASS@x&token&=v", "https://h/", "https://h/?***&token&=v"}),
    [](const auto& info) { return quonserver::testing::caseName(info.index, info.param.url); });

// Whatever the shape, no password reaches any form, and no signature the form above DEBUG.
TEST(UrlForLog, NoShapeLetsAPasswordThrough) {
  const char* shapes[] = {
      "https://user:PASS@[::1/doc?sig=SIG",     "user:PASS@host/doc?sig=SIG",
      "HTTPS://user:PASS@host:443/doc#sig=SIG", "//user:PASS@host/doc?sig=SIG",
      "https://user:PASS@host?sig=SIG",         "https://u:PASS@x@host/doc?sig=SIG",
      "https://user:PA/SS@host/doc?sig=SIG",    "https://user:PA#SS@host/doc?sig=SIG",
      "ws://user:PASS@host/ws?ticket=SIG",      "https://h/doc?sig=SIG&next=u:PASS@x",
  };
  for (const char* url : shapes) {
    const std::string shown = urlForLog(url);
    const std::string debug = urlForLog(url, UrlDetail::maskedQuery);
    for (const char* leak : {"PASS", "PA/SS", "SIG"}) {
      EXPECT_EQ(shown.find(leak), std::string::npos) << url << " -> " << shown;
      EXPECT_EQ(debug.find(leak), std::string::npos) << url << " -> " << debug;
    }
  }
}

}  // namespace
}  // namespace quonserver::text
