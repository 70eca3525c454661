// SPDX-License-Identifier: Apache-2.0
// The exact bytes a file handler receives for given sections and records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "quonserver/python27/formatter.h"
#include "quonserver/python27/logging/dict_config.h"
#include "tests/support/logging_fixture.h"

namespace quonserver::logging::testing {
namespace {

using nlohmann::json;

// One row of the table: the formatter entry to install, the logger name and level to log at, the
// message, and the exact line the file must then hold.
struct FormatCase {
  const char* label;
  json formatter;  // null: the handler has no formatter
  const char* loggerName;
  int level;
  const char* message;
  std::string expected;  // the line without its "\n"
};

// Makes gtest show only the label when it lists or reports a case, instead of printing the json
// and strings byte by byte.
void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << c.label;
}

// Each test must call configure before logging, because dictConfig is what attaches the file
// handler whose output readFile later reads back.
class FormatTest : public LoggingTest, public ::testing::WithParamInterface<FormatCase> {
 protected:
  // A file handler on root with the given formatter, root at DEBUG.
  void configure(const json& formatter) {
    // The same path helper names the file here and in readFile, so the handler's output and the
    // checked file are one file.
    json handler = {{"class", "logging.FileHandler"}, {"filename", path("out.log")}};
    // disable_existing_loggers false keeps loggers made earlier in the process enabled, so records
    // from a reused logger name still reach the handler.
    json section = {{"version", 1},
                    {"disable_existing_loggers", false},
                    {"handlers", {{"file", handler}}},
                    {"root", {{"level", "DEBUG"}, {"handlers", {"file"}}}}};
    // A null formatter leaves "formatters" out entirely, so the handler uses its default, which
    // the no_formatter row expects to print the bare message.
    if (!formatter.is_null()) {
      section["formatters"] = {{"f", formatter}};
      // Handler and formatter are joined by the name "f"; a handler naming an undefined formatter
      // is refused by dictConfig, as formatter_undefined in dict_config_test shows.
      section["handlers"]["file"]["formatter"] = "f";
    }
    dictConfig(section);
  }
};

// The whole file is compared, so an extra line, a missing newline or a stray prefix fails the
// case.
TEST_P(FormatTest, WritesExactLine) {
  const FormatCase& c = GetParam();
  configure(c.formatter);
  // log takes the level as a plain int, which is how the unnamed_level row can log at 15, a level
  // with no name.
  getLogger(c.loggerName).log(c.level, c.message);
  EXPECT_EQ(readFile(path("out.log")), c.expected + "\n");
}

// Computed at static initialization from the running process, because the real pid cannot be
// written into the table by hand.
const std::string pid = std::to_string(::getpid());

INSTANTIATE_TEST_SUITE_P(
    Records, FormatTest,
    ::testing::Values(
        FormatCase{"no_formatter", nullptr, "relay", INFO, "job done", "job done"},
        FormatCase{"empty_format", {{"format", ""}}, "relay", INFO, "job done", "job done"},
        FormatCase{"usual",
                   {{"format", "%(asctime)s %(levelname)-8s %(name)s: %(message)s"}},
                   "relay",
                   INFO,
                   "job done",
                   "2015-03-01 12:34:56,078 INFO     relay: job done"},
        FormatCase{"datefmt_drops_msecs",
                   {{"format", "%(asctime)s %(message)s"}, {"datefmt", "%d/%m/%Y %H:%M"}},
                   "relay",
                   INFO,
                   "x",
                   "01/03/2015 12:34 x"},
        FormatCase{"datefmt_unknown_directive_literal",
                   {{"format", "%(asctime)s"}, {"datefmt", "%H:%M:%S.%f"}},
                   "relay",
                   INFO,
                   "x",
                   "12:34:56.%f"},
        FormatCase{"padding",
                   {{"format", "[%(levelname)-8s][%(levelname)8s][%(levelname).3s]"}},
                   "relay",
                   WARNING,
                   "x",
                   "[WARNING ][ WARNING][WAR]"},
        FormatCase{"unnamed_level",
                   {{"format", "%(levelno)d %(levelname)s %(levelno)s"}},
                   "relay",
                   15,
                   "x",
                   "15 Level 15 15"},
        FormatCase{"times",
                   {{"format", "%(created)f %(created)s %(msecs)d %(msecs)03d %(msecs).1f"}},
                   "relay",
                   INFO,
                   "x",
                   "1425213296.078125 1425213296.08 78 078 78.1"},
        FormatCase{"root_name",
                   {{"format", "%(name)s|%(message)s"}},
                   "",
                   DEBUG,
                   "Started",
                   "root|Started"},
        FormatCase{"process_and_thread",
                   {{"format", "%(process)d %(processName)s %(threadName)s"}},
                   "relay",
                   INFO,
                   "x",
                   pid + " MainProcess MainThread"},
        FormatCase{"percent_without_args",
                   {{"format", "%(message)s"}},
                   "relay",
                   INFO,
                   "100% done %s",
                   "100% done %s"},
        FormatCase{
            "literal_percent", {{"format", "%(message)s 100%%"}}, "relay", INFO, "x", "x 100%"},
        FormatCase{"brace_style_stays_literal",
                   {{"format", "{message}"}, {"style", "{"}},
                   "relay",
                   INFO,
                   "x",
                   "{message}"},
        FormatCase{"repr_and_numbers",
                   {{"format", "%(name)r %(levelno)05d %(levelno)x"}},
                   "a'b",
                   CRITICAL,
                   "x",
                   "\"a'b\" 00050 32"}),
    [](const auto& info) { return std::string(info.param.label); });

// lineno is the call site's line, which the table cannot know; checked on its own below.
TEST_F(FormatTest, CallSiteFieldsComeFromTheCaller) {
  // filename, lineno, module, funcName and pathname all describe the statement that created the
  // record, not the logger or the formatter.
  configure({{"format", "%(filename)s:%(lineno)d %(module)s %(funcName)s %(pathname)s"}});
  // clang-format off
  getLogger("relay").info("here"); const int line = __LINE__;
  // clang-format on
  std::string out = readFile(path("out.log"));
  EXPECT_THAT(out, ::testing::StartsWith("format_test.cpp:" + std::to_string(line) +
                                         " format_test TestBody "));
  // Only the end of pathname is checked, because the leading part depends on where the tree sits.
  EXPECT_THAT(out, ::testing::EndsWith("tests/python27/format_test.cpp\n"));
}

// With arguments, the message is a printf-style template; a std::string, an int and a const char*
// each fill their own conversion.
TEST_F(FormatTest, ArgumentsAreSubstitutedPrintfStyle) {
  configure({{"format", "%(message)s"}});
  // getLogger() with no name returns root, which configure gave the file handler.
  getLogger().debug("%s: %d", std::string("https://h/describeSystem"), 503);
  getLogger().debug("clientConnectionLost %s", "reset");
  EXPECT_EQ(readFile(path("out.log")),
            "https://h/describeSystem: 503\nclientConnectionLost reset\n");
}

// asctime is local time; tzset makes the C library reread TZ before the record is formatted, so
// the hour moves by two while the milliseconds stay.
TEST_F(FormatTest, LocalTimeFollowsTheZone) {
  ::setenv("TZ", "XST-02:00", 1);  // two hours east of UTC
  ::tzset();
  configure({{"format", "%(asctime)s"}});
  getLogger().info("x");
  // The same instant as the usual row, shown two hours later on the clock.
  EXPECT_EQ(readFile(path("out.log")), "2015-03-01 14:34:56,078\n");
}

// exception() logs at ERROR and adds the text of the exception being handled as a second line.
TEST_F(FormatTest, ExceptionTextFollowsOnTheNextLine) {
  configure({{"format", "%(levelname)s %(message)s"}});
  try {
    throw std::runtime_error("connection refused");
  } catch (...) {
    // Called inside the catch block, so a current exception exists; its line is the type name, a
    // colon, then what().
    getLogger().exception("job %d failed", 7);
  }
  // Arguments are substituted first, giving "job 7 failed", then the exception line follows with
  // its own "\n".
  EXPECT_EQ(readFile(path("out.log")), "ERROR job 7 failed\nruntime_error: connection refused\n");
}

// A format naming a field the record lacks must not stop the same record from reaching the other
// handler.
TEST_F(FormatTest, FormatPythonCannotApplyDropsOnlyThatHandlersRecord) {
  json section = {
      {"version", 1},
      {"formatters", {{"bad", {{"format", "%(nosuch)s %(message)s"}}}}},
      {"handlers",
       {{"bad",
         {{"class", "logging.FileHandler"}, {"filename", path("bad.log")}, {"formatter", "bad"}}},
        {"good", {{"class", "logging.FileHandler"}, {"filename", path("good.log")}}}}},
      {"root", {{"level", "DEBUG"}, {"handlers", {"bad", "good"}}}}};
  dictConfig(section);
  ::testing::internal::CaptureStderr();
  // The format error is caught inside the logging call, not thrown to the caller; the report goes
  // to stderr, which is captured around exactly this call.
  EXPECT_NO_THROW(getLogger().info("kept"));
  std::string err = ::testing::internal::GetCapturedStderr();
  // The failing handler writes nothing, not even a partial line.
  EXPECT_EQ(readFile(path("bad.log")), "");
  EXPECT_EQ(readFile(path("good.log")), "kept\n");
  // The report names the missing key as Python would, then the file and line of the logging call.
  EXPECT_THAT(err, ::testing::HasSubstr("Logging error: KeyError: 'nosuch'"));
  EXPECT_THAT(err, ::testing::HasSubstr("Logged from file format_test.cpp, line"));
}

// Digits that overflow an int are refused with Python's words, not wrapped around.
TEST(FormatterFieldTest, WidthAndPrecisionBeyondAnIntAreRefused) {
  // Only msg is set; every format below reads nothing but %(message)s.
  LogRecord record;
  record.msg = "abc";
  struct Case {
    std::string format, result;
  };
  // The first row keeps "ab" under precision 2 and right-justifies it to width 5, giving "   ab".
  // The others put 2147483648, one past the largest 32-bit int, or a 20-digit number into width or
  // precision.
  const std::vector<Case> cases = {
      {"[%(message)5.2s]", "[   ab]"},
      {"%(message)2147483648s", "ValueError: width too big"},
      {"%(message)-20.99999999999999999999s", "ValueError: prec too big"},
      {"%(message).2147483648s", "ValueError: prec too big"},
  };
  // A row passes either by returning the expected text or by throwing a runtime_error whose what()
  // equals it, so results and refusals share one table.
  for (const auto& c : cases) {
    try {
      // The format is streamed with any failure so the failing row can be told apart.
      EXPECT_EQ(Formatter(c.format).format(record), c.result) << c.format;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.result) << c.format;
    }
  }
}

}  // namespace
}  // namespace quonserver::logging::testing
