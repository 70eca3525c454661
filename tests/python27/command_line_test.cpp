// SPDX-License-Identifier: Apache-2.0
// The command-line parser against argparse's observed behaviour: results, texts and statuses.
#include <gtest/gtest.h>

#include "quonserver/python27/command_line.h"
#include "tests/support/help_text.h"

namespace quonserver {
namespace {

// The program name and epilog the argparse observations were made with.
const std::string kProg = "server.py";
// The epilog printed at the end of the help text; it is wrapped to the width like the rest.
constexpr std::string_view kExampleEpilog = "Copyright (c) 2015 Example Corp. All rights reserved.";

// Expected usage and help texts for kProg at the default width, built by the support helpers.
const std::string kUsage = testing::usageText(kProg);
const std::string kHelp = testing::helpText(kProg, kExampleEpilog);

// Prepends kProg as argv[0]; a null columns means COLUMNS is unset, which gives the 80-column
// layout.
CommandLineOutcome parse(std::vector<std::string> args, const char* columns = nullptr,
                         std::string_view epilog = kExampleEpilog) {
  args.insert(args.begin(), kProg);
  return parseCommandLine(args, columns, epilog);
}

// Brackets each argument so empty strings and spaces show in traces, e.g. {"--config", ""} gives
// "[--config][]"; no arguments give "(none)".
std::string describe(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "]";
  return out.empty() ? "(none)" : out;
}

struct AcceptedCase {
  std::vector<std::string> args;
  std::string config;
};

// Without --config the default path is used; the last --config wins, an empty value is accepted,
// and any unique prefix such as --c works.
TEST(CommandLine, AcceptedArgumentsYieldTheConfigPath) {
  const AcceptedCase cases[] = {
      {{}, "conf/quonserver.json"},
      {{"--config", "other.json"}, "other.json"},
      {{"--config=other.json"}, "other.json"},
      {{"--config="}, ""},
      {{"--config", ""}, ""},
      {{"--config", "a", "--config", "b"}, "b"},
      {{"--config=x", "--config="}, ""},
      {{"--config=a=b"}, "a=b"},
      {{"--conf", "x"}, "x"},
      {{"--c", "x"}, "x"},
      {{"--co=x"}, "x"},
      {{"--confi=y"}, "y"},
      {{"--config", "-5"}, "-5"},
      {{"--config", "-1.5"}, "-1.5"},
      {{"--config", "-.5"}, "-.5"},
      {{"--config=-x"}, "-x"},
      {{"--config", "-x y"}, "-x y"},
      {{"--config", "-"}, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.args));
    auto outcome = parse(c.args);
    ASSERT_TRUE(outcome.parms.has_value()) << outcome.err;
    EXPECT_EQ(outcome.parms->config, c.config);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
  }
}

// Help exits with status 0 and prints to stdout whether a bogus option or a positional comes
// before or after it; -hh counts as -h given twice.
TEST(CommandLine, HelpWinsWhenReachedBeforeAnyError) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"},
      {"--help"},
      {"--h"},
      {"--he"},
      {"--hel"},
      {"-hh"},
      {"-h", "--bogus"},
      {"--bogus", "-h"},
      {"pos", "-h"},
      {"--config", "x", "-h"},
      {"--config=x", "-h"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(describe(args));
    auto outcome = parse(args);
    EXPECT_FALSE(outcome.parms.has_value());
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, kHelp);
    EXPECT_EQ(outcome.err, "");
  }
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string message;
};

// Every error prints usage then "prog: error: message" to stderr with status 2; unknown arguments
// are gathered and reported together in order, e.g. "pos --bogus".
TEST(CommandLine, ErrorsPrintUsageAndMessageWithStatus2) {
  const std::string unrecognized = "unrecognized arguments: ";
  const std::string expected = "argument --config: expected one argument";
  const ErrorCase cases[] = {
      {{"--bogus"}, unrecognized + "--bogus"},
      {{"--bogus=1"}, unrecognized + "--bogus=1"},
      {{"-x", "-y"}, unrecognized + "-x -y"},
      {{"pos"}, unrecognized + "pos"},
      {{"--config", "x", "pos", "--bogus"}, unrecognized + "pos --bogus"},
      {{"--config"}, expected},
      {{"--con"}, expected},
      {{"--configx", "y"}, unrecognized + "--configx y"},
      {{"--CONFIG", "x"}, unrecognized + "--CONFIG x"},
      {{"-config", "x"}, unrecognized + "-config x"},
      {{"-c", "x"}, unrecognized + "-c x"},
      {{"---config", "x"}, unrecognized + "---config x"},
      {{"--"}, unrecognized + "--"},
      {{"--", "x"}, unrecognized + "-- x"},
      {{"--", "-h"}, unrecognized + "-- -h"},
      {{"--config", "x", "--"}, unrecognized + "--"},
      {{"--config", "--", "x"}, expected},
      {{"-"}, unrecognized + "-"},
      {{"--config", "-h"}, expected},
      {{"-hx"}, "argument -h/--help: ignored explicit argument 'x'"},
      {{"--help=foo"}, "argument -h/--help: ignored explicit argument 'foo'"},
      {{"--help="}, "argument -h/--help: ignored explicit argument ''"},
      {{"-h'x"}, "argument -h/--help: ignored explicit argument \"'x\""},
      {{"-h\tx"}, "argument -h/--help: ignored explicit argument '\\tx'"},
      {{"--config", "-5x"}, expected},
      {{"--config", "-x"}, expected},
      {{"-5"}, unrecognized + "-5"},
      {{"--config", "a", "b"}, unrecognized + "b"},
      {{"--=x"}, "ambiguous option: --=x could match --help, --config"},
      {{"-h", "--=x"}, "ambiguous option: --=x could match --help, --config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.args));
    auto outcome = parse(c.args);
    EXPECT_FALSE(outcome.parms.has_value());
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, kUsage + "server.py: error: " + c.message + "\n");
  }
}

// Only the last path component of argv[0] names the program in usage and errors; without argv[0]
// the name falls back to "quonserver".
TEST(CommandLine, ProgramNameIsTheBaseNameOfArgv0) {
  auto outcome = parseCommandLine({"/opt/relay/bin/quonserver", "--bogus"}, nullptr);
  EXPECT_EQ(outcome.err,
            "usage: quonserver [-h] [--config CONFIG]\n"
            "quonserver: error: unrecognized arguments: --bogus\n");
  EXPECT_EQ(programName("quonserver"), "quonserver");
  EXPECT_EQ(programName(nullptr), "quonserver");
}

// COLUMNS sets the width (minus 2) whenever it reads as an integer; the terminal is never asked.
TEST(CommandLine, NarrowColumnsWrapUsageHelpAndEpilog) {
  const std::string longEpilog =
      "Copyright (c) 2014-2016 Example Corporation. All rights reserved. Unauthorised use is "
      "prohibited.";
  // COLUMNS 40 gives a width of 38, so the usage continues on a second line indented to line up
  // after "usage: server.py ".
  EXPECT_EQ(parse({"-h"}, "40", longEpilog).out,
            "usage: server.py [-h]\n"
            "                 [--config CONFIG]\n"
            "\n"
            "QUON Server\n"
            "\n"
            "optional arguments:\n"
            "  -h, --help      show this help\n"
            "                  message and exit\n"
            "  --config CONFIG\n"
            "                  Configuaration file\n"
            "\n"
            "Copyright (c) 2014-2016 Example\n"
            "Corporation. All rights reserved.\n"
            "Unauthorised use is prohibited.\n");

  // Without COLUMNS the width is 78, so the long epilog breaks after "Unauthorised".
  auto wide = parse({"-h"}, nullptr, longEpilog).out;
  EXPECT_TRUE(wide.ends_with(
      "\n\nCopyright (c) 2014-2016 Example Corporation. All rights reserved. Unauthorised\n"
      "use is prohibited.\n"))
      << wide;

  // Error output uses the same wrapped usage.
  EXPECT_EQ(parse({"--bogus"}, "40").err,
            "usage: server.py [-h]\n"
            "                 [--config CONFIG]\n"
            "server.py: error: unrecognized arguments: --bogus\n");
}

// Any width of 0 or less gives this one layout: help texts move to their own lines indented by 4,
// and a word too long for the line is split, as in "Configuarat".
TEST(CommandLine, ZeroOrNegativeColumnsGiveTheMinimumLayout) {
  const std::string expected =
      "usage: server.py\n"
      "       [-h]\n"
      "       [--config CONFIG]\n"
      "\n"
      "QUON Server\n"
      "\n"
      "optional arguments:\n"
      "  -h, --help\n"
      "    show this\n"
      "    help\n"
      "    message and\n"
      "    exit\n"
      "  --config CONFIG\n"
      "    Configuarat\n"
      "    ion file\n"
      "\n"
      "Copyright\n"
      "(c) 2015\n"
      "Example\n"
      "Corp. All\n"
      "rights\n"
      "reserved.\n";
  EXPECT_EQ(parse({"-h"}, "0").out, expected);
  EXPECT_EQ(parse({"-h"}, "-7").out, expected);
}

TEST(CommandLine, ColumnsThatAreNotAnIntegerMean80) {
  // None of these reads as an integer, so the width stays at the default and the help matches
  // kHelp.
  for (const char* columns : {"abc", "", "12x", "+-5", "4.5"}) {
    SCOPED_TRACE(columns);
    EXPECT_EQ(parse({"-h"}, columns).out, kHelp);
  }
  // Whitespace around the digits is allowed, so " 80 " reads as 80.
  EXPECT_EQ(parse({"-h"}, " 80 ").out, kHelp);
}

// A 60-character program name leaves no room, so the options go on the next line, indented by the
// width of "usage: ".
TEST(CommandLine, LongProgramNameStandsAloneOnTheUsageLine) {
  const std::string prog(60, 'p');
  auto outcome = parseCommandLine({prog, "--bogus"}, nullptr);
  EXPECT_EQ(outcome.err, "usage: " + prog + "\n       [-h] [--config CONFIG]\n" + prog +
                             ": error: unrecognized arguments: --bogus\n");
}

}  // namespace
}  // namespace quonserver
