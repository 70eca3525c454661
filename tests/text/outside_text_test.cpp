// SPDX-License-Identifier: Apache-2.0
// Outside text made fit for one record: control characters and broken UTF-8 shown, not acted on;
// a long text cut at a character with the count of what was left out.
#include "quonserver/text/outside_text.h"

#include <gtest/gtest.h>

#include <string>

namespace quonserver::text {
namespace {

struct EscapeCase {
  const char* name;
  std::string raw;
  std::string shown;
};

void PrintTo(const EscapeCase& c, std::ostream* os) {
  *os << c.name;
}

class OutsideTextEscapes : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(OutsideTextEscapes, ShowsWhatCouldForgeOrBreakALine) {
  EXPECT_EQ(outsideText(GetParam().raw), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OutsideTextEscapes,
    ::testing::Values(EscapeCase{"Plain", "paper jam in tray 2", "paper jam in tray 2"},
                      EscapeCase{"Empty", "", ""},
                      EscapeCase{"ForgedLine", "out of paper\n2026-01-01 00:00:00 INFO root Done",
                                 "out of paper\\n2026-01-01 00:00:00 INFO root Done"},
                      EscapeCase{"CarriageReturnAndTab", "a\r\tb", "a\\r\\tb"},
                      EscapeCase{"TerminalEscape", "\x1b[2J\x1b]0;title\x07",
                                 "\\x1b[2J\\x1b]0;title\\x07"},
                      EscapeCase{"NulAndDelete", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
                      EscapeCase{"C1Control", "next\xc2\x85line\xc2\x9b", "next\\u0085line\\u009b"},
                      EscapeCase{"ValidUtf8Kept", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8",
                                 "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8"},
                      EscapeCase{"StrayContinuation", "a\x80z", "a\\x80z"},
                      EscapeCase{"TruncatedSequence", "a\xe2\x82", "a\\xe2\\x82"},
                      EscapeCase{"OverlongSlash", "\xc0\xaf", "\\xc0\\xaf"},
                      EscapeCase{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
                      EscapeCase{"BeyondUnicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
                      EscapeCase{"BackslashKept", "C:\\spool\\n", "C:\\spool\\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OutsideTextBound, ALongTextIsCutWithTheCountOfBytesLeftOut) {
  const std::string raw(50 * 1024 * 1024, 'x');
  const std::string shown = outsideText(raw);
  EXPECT_EQ(shown, std::string(kOutsideTextLimit, 'x') + " [... " +
                       std::to_string(raw.size() - kOutsideTextLimit) + " bytes cut]");
}

TEST(OutsideTextBound, ATextThatFitsIsNotMarked) {
  EXPECT_EQ(outsideText(std::string(kOutsideTextLimit, 'y')), std::string(kOutsideTextLimit, 'y'));
  EXPECT_EQ(outsideText("abcdef", 6), "abcdef");
}

TEST(OutsideTextBound, TheCutNeverSplitsACharacterOrAnEscape) {
  // "é" is two bytes and "\n" shows as two: neither may be half kept at the limit of 5.
  EXPECT_EQ(outsideText("ab\xc3\xa9\xc3\xa9", 5), "ab\xc3\xa9 [... 2 bytes cut]");
  EXPECT_EQ(outsideText("abcd\nef", 5), "abcd [... 3 bytes cut]");
  // The escapes count toward the limit: twelve ESC bytes would show as 48 bytes.
  EXPECT_EQ(outsideText(std::string(12, '\x1b'), 16), "\\x1b\\x1b\\x1b\\x1b [... 8 bytes cut]");
}

}  // namespace
}  // namespace quonserver::text
