// SPDX-License-Identifier: Apache-2.0
// Reading the "logging" section: the errors of bad sections, and how loggers, levels and
// handlers end up wired.
#include "quonserver/python27/logging/dict_config.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/support/logging_fixture.h"

namespace quonserver::logging::testing {
namespace {

using nlohmann::json;

// A port on loopback that nobody listens on.
int closedPort() {
  // Binding to port 0 lets the kernel pick a free loopback port; getsockname reads which one, and
  // since the socket is closed without ever listening, a TCP connect to that port is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The address must be in network byte order, hence htonl.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname uses len both as the buffer size on entry and as the written size on return.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // sin_port is in network byte order; ntohs turns it into the plain number a section can hold.
  return ntohs(a.sin_port);
}

// Wraps a single handler entry named "h" in a minimal version-1 section; the expected messages
// rely on that name appearing as u'h'.
json withHandler(const json& handler) {
  return {{"version", 1}, {"handlers", {{"h", handler}}}};
}

// update merges extra into the entry and overrides keys it shares with it, so a row can attach one
// bad key to an otherwise valid StreamHandler.
json stream(json extra = json::object()) {
  json h = {{"class", "logging.StreamHandler"}};
  h.update(extra);
  return h;
}

// A section dictConfig must refuse, with the exact ConfigError text it must give.
struct BadSection {
  const char* label;
  json section;
  std::string message;  // "{dir}" stands for the test's scratch folder
};

// Makes gtest show only the label for each row.
void PrintTo(const BadSection& c, std::ostream* os) {
  *os << c.label;
}

class BadSectionTest : public LoggingTest, public ::testing::WithParamInterface<BadSection> {};

TEST_P(BadSectionTest, ThrowsConfigErrorNamingTheEntry) {
  BadSection c = GetParam();
  // The section is dumped to text so "{dir}" can be replaced at any depth, then parsed back below.
  std::string text = c.section.dump();
  for (auto pos = text.find("{dir}"); pos != std::string::npos; pos = text.find("{dir}"))
    text.replace(pos, 5, dir.string());
  std::string expected = c.message;
  for (auto pos = expected.find("{dir}"); pos != std::string::npos; pos = expected.find("{dir}"))
    expected.replace(pos, 5, dir.string());
  json section = json::parse(text);
  try {
    // dictConfig must throw ConfigError: returning normally fails the test with the section shown,
    // and any other exception type is not caught here, so gtest fails the test too.
    dictConfig(section);
    FAIL() << "accepted: " << text;
  } catch (const ConfigError& e) {
    // The whole message is compared, so wording, quoting such as u'...' against '...', and the
    // entry's name all matter.
    EXPECT_EQ(std::string(e.what()), expected);
  }
}

// Computed at static initialization, before the table below is built, because the
// syslog_tcp_refused row embeds this port in its section.
const int refusedPort = closedPort();

// An array lacks "version" just as an empty object does and gets the same message. The string "1"
// is not the version 1, and its message prints it without quotes. A string where a list of
// handlers belongs is walked character by character, so the first name looked up is 'c'. An
// undefined formatter name gives that name as the missing key, while a section with no
// "formatters" gives 'formatters'. Handler names print as u'...', logger names plainly.
INSTANTIATE_TEST_SUITE_P(
    Sections, BadSectionTest,
    ::testing::Values(
        BadSection{"no_version", json::object(), "dictionary doesn't specify a version"},
        BadSection{"not_an_object", json::array({1}), "dictionary doesn't specify a version"},
        BadSection{"version_2", {{"version", 2}}, "Unsupported version: 2"},
        BadSection{"version_text", {{"version", "1"}}, "Unsupported version: 1"},
        BadSection{"unknown_class", withHandler({{"class", "logging.FooHandler"}}),
                   "Unable to configure handler u'h': Cannot resolve u'logging.FooHandler': No "
                   "module named FooHandler"},
        BadSection{"unknown_module", withHandler({{"class", "nosuch.Handler"}}),
                   "Unable to configure handler u'h': Cannot resolve u'nosuch.Handler': No module "
                   "named nosuch"},
        BadSection{"class_without_dot", withHandler({{"class", "StreamHandler"}}),
                   "Unable to configure handler u'h': Cannot resolve u'StreamHandler': No module "
                   "named StreamHandler"},
        BadSection{"class_missing", withHandler({{"level", "INFO"}}),
                   "Unable to configure handler u'h': 'NoneType' object has no attribute 'split'"},
        BadSection{"handler_level_lowercase", withHandler(stream({{"level", "info"}})),
                   "Unable to configure handler u'h': Unknown level: u'info'"},
        BadSection{"handler_level_fatal", withHandler(stream({{"level", "FATAL"}})),
                   "Unable to configure handler u'h': Unknown level: u'FATAL'"},
        BadSection{"handler_level_float", withHandler(stream({{"level", 10.0}})),
                   "Unable to configure handler u'h': Level not an integer or a valid string: "
                   "10.0"},
        BadSection{"logger_level",
                   {{"version", 1}, {"loggers", {{"app", {{"level", "verbose"}}}}}},
                   "Unable to configure logger 'app': Unknown level: u'verbose'"},
        BadSection{"root_level",
                   {{"version", 1}, {"root", {{"level", "verbose"}}}},
                   "Unable to configure root logger: Unknown level: u'verbose'"},
        BadSection{"formatter_undefined",
                   {{"version", 1},
                    {"formatters", {{"f", {{"format", "%(message)s"}}}}},
                    {"handlers", {{"h", stream({{"formatter", "nope"}})}}}},
                   "Unable to configure handler u'h': Unable to set formatter u'nope': u'nope'"},
        BadSection{"formatters_absent", withHandler(stream({{"formatter", "f"}})),
                   "Unable to configure handler u'h': Unable to set formatter u'f': 'formatters'"},
        BadSection{"filter_undefined", withHandler(stream({{"filters", {"x"}}})),
                   "Unable to configure handler u'h': Unable to add filter u'x': u'x'"},
        BadSection{"root_handler_undefined",
                   {{"version", 1}, {"root", {{"handlers", {"zz"}}}}},
                   "Unable to configure root logger: Unable to add handler u'zz': u'zz'"},
        BadSection{"logger_handler_undefined",
                   {{"version", 1}, {"loggers", {{"app", {{"handlers", {"zz"}}}}}}},
                   "Unable to configure logger 'app': Unable to add handler u'zz': u'zz'"},
        BadSection{"handlers_as_text",
                   {{"version", 1},
                    {"handlers", {{"console", stream()}}},
                    {"root", {{"handlers", "console"}}}},
                   "Unable to configure root logger: Unable to add handler u'c': u'c'"},
        BadSection{"unknown_keyword", withHandler(stream({{"maxbytes", 10}})),
                   "Unable to configure handler u'h': __init__() got an unexpected keyword "
                   "argument 'maxbytes'"},
        BadSection{"keyword_not_identifier", withHandler(stream({{"max-bytes", 10}})),
                   "Unable to configure handler u'h': Not a valid Python identifier: "
                   "u'max-bytes'"},
        BadSection{"file_without_filename", withHandler({{"class", "logging.FileHandler"}}),
                   "Unable to configure handler u'h': __init__() takes at least 2 arguments (1 "
                   "given)"},
        BadSection{"directory_missing",
                   {{"version", 1},
                    {"handlers",
                     {{"fh", {{"class", "logging.FileHandler"}, {"filename", "{dir}/no/x.log"}}}}}},
                   "Unable to configure handler u'fh': [Errno 2] No such file or directory: "
                   "u'{dir}/no/x.log'"},
        BadSection{"ext_unknown", withHandler(stream({{"stream", "ext://sys.nosuch"}})),
                   "Unable to configure handler u'h': Cannot resolve u'sys.nosuch': No module "
                   "named nosuch"},
        BadSection{"logger_is_a_list",
                   {{"version", 1}, {"loggers", {{"app", json::array()}}}},
                   "Unable to configure logger 'app': 'ConvertingList' object has no attribute "
                   "'get'"},
        BadSection{"timed_bad_when",
                   withHandler({{"class", "logging.handlers.TimedRotatingFileHandler"},
                                {"filename", "{dir}/t.log"},
                                {"when", "x"}}),
                   "Unable to configure handler u'h': Invalid rollover interval specified: X"},
        BadSection{"timed_bad_weekday",
                   withHandler({{"class", "logging.handlers.TimedRotatingFileHandler"},
                                {"filename", "{dir}/t.log"},
                                {"when", "w7"}}),
                   "Unable to configure handler u'h': Invalid day specified for weekly rollover: "
                   "W7"},
        BadSection{"timed_weekday_missing",
                   withHandler({{"class", "logging.handlers.TimedRotatingFileHandler"},
                                {"filename", "{dir}/t.log"},
                                {"when", "W"}}),
                   "Unable to configure handler u'h': You must specify a day for weekly rollover "
                   "from 0 to 6 (0 is Monday): W"},
        BadSection{
            "syslog_socket_missing",
            {{"version", 1},
             {"handlers",
              {{"s", {{"class", "logging.handlers.SysLogHandler"}, {"address", "{dir}/no-log"}}}}}},
            "Unable to configure handler u's': [Errno 2] No such file or directory"},
        BadSection{"syslog_tcp_refused",
                   {{"version", 1},
                    {"handlers",
                     {{"s",
                       {{"class", "logging.handlers.SysLogHandler"},
                        {"address", {"127.0.0.1", refusedPort}},
                        {"socktype", "ext://socket.SOCK_STREAM"}}}}}},
                   "Unable to configure handler u's': [Errno 111] Connection refused"},
        BadSection{"unsupported_real_class",
                   withHandler({{"class", "logging.handlers.SocketHandler"}}),
                   "Unable to configure handler u'h': handler class "
                   "u'logging.handlers.SocketHandler' is not supported"},
        BadSection{
            "incremental_unknown_handler",
            {{"version", 1}, {"incremental", true}, {"handlers", {{"zz", {{"level", "INFO"}}}}}},
            "No handler found with name u'zz'"}),
    [](const auto& info) { return std::string(info.param.label); });

// Each section here must load: a version given as 1.0 or true, an unknown top-level key, the WARN
// alias, a numeric level, a "style" key on a formatter (format_test shows it changes nothing), a
// string for propagate, and an empty root entry.
TEST_F(LoggingTest, AcceptsWhatPythonAccepts) {
  const json accepted[] = {
      {{"version", 1.0}},
      {{"version", true}},
      {{"version", 1}, {"unknown_top_level", 5}, {"root", {{"level", "WARN"}}}},
      {{"version", 1}, {"root", {{"level", 15}}}},
      {{"version", 1}, {"formatters", {{"f", {{"format", "hello"}, {"style", "{"}}}}}},
      {{"version", 1}, {"loggers", {{"app", {{"propagate", "no"}}}}}},
      {{"version", 1}, {"root", json::object()}},
      // An empty name is a false value: no formatter is looked up.
      {{"version", 1},
       {"handlers", {{"h", {{"class", "logging.StreamHandler"}, {"formatter", ""}}}}}},
  };
  // Sections are applied one after another in one process, so later ones meet loggers the earlier
  // ones made; each is dumped if it throws.
  for (const auto& section : accepted) EXPECT_NO_THROW(dictConfig(section)) << section.dump();
  // propagate is read by its truth value, and any non-empty string is true, so "no" leaves app
  // propagating.
  EXPECT_TRUE(getLogger("app").propagate());  // "no" is a true value
}

// checkLevel maps known names to their numbers and passes integers through, negative ones
// included; true counts as 1. The empty string is no known name and an array is neither name nor
// number, so both throw.
TEST_F(LoggingTest, CheckLevelConvertsNamesAndNumbers) {
  EXPECT_EQ(checkLevel("WARN"), WARNING);
  EXPECT_EQ(checkLevel("CRITICAL"), CRITICAL);
  EXPECT_EQ(checkLevel(15), 15);
  EXPECT_EQ(checkLevel(-3), -3);
  EXPECT_EQ(checkLevel(true), 1);
  EXPECT_THROW(checkLevel(""), std::runtime_error);
  EXPECT_THROW(checkLevel(json::array()), std::runtime_error);
}

// Two file handlers on root, which sits at WARNING: "all" without a level of its own and "info" at
// INFO; tests edit this base before applying it.
json twoFileSection(const std::string& dir) {
  return {
      {"version", 1},
      {"handlers",
       {{"all", {{"class", "logging.FileHandler"}, {"filename", dir + "/all.log"}}},
        {"info",
         {{"class", "logging.FileHandler"}, {"filename", dir + "/info.log"}, {"level", "INFO"}}}}},
      {"root", {{"level", "WARNING"}, {"handlers", {"all", "info"}}}}};
}

TEST_F(LoggingTest, RootForcedToDebugWhileHandlerLevelsStillFilter) {
  dictConfig(twoFileSection(dir.string()));
  Logger& root = getLogger();
  // At root's WARNING this record is dropped before any handler sees it, so it appears in neither
  // file.
  root.debug("dropped at WARNING");
  // Once root passes DEBUG, "all" takes every record while "info" still keeps only INFO and above.
  root.setLevel(DEBUG);
  root.debug("Started");
  root.info("Session opened");
  EXPECT_EQ(readFile(path("all.log")), "Started\nSession opened\n");
  EXPECT_EQ(readFile(path("info.log")), "Session opened\n");
}

// relay.worker has no entry of its own, so it takes relay's INFO level, writes through relay's
// handler and then propagates to root's handlers.
TEST_F(LoggingTest, NamedLoggersPropagateToRootUnlessTold) {
  json section = twoFileSection(dir.string());
  section["handlers"]["relay"] = {{"class", "logging.FileHandler"},
                                  {"filename", path("relay.log")}};
  section["loggers"] = {{"relay", {{"level", "INFO"}, {"handlers", {"relay"}}}},
                        {"quiet", {{"handlers", {"relay"}}, {"propagate", false}}}};
  dictConfig(section);
  getLogger("relay.worker").info("from worker");
  // The effective level comes from the nearest ancestor with a level set, relay at INFO, so this
  // DEBUG record is dropped everywhere.
  getLogger("relay.worker").debug("below relay's level");
  // quiet sets no level, so root's WARNING applies and the warning passes; propagate false stops
  // it at quiet's own handler, so it reaches relay.log but not all.log.
  getLogger("quiet.x").warning("not propagated");
  EXPECT_EQ(readFile(path("relay.log")), "from worker\nnot propagated\n");
  EXPECT_EQ(readFile(path("all.log")), "from worker\n");
}

// A logger made before its ancestors is relinked as each one comes into existence, so parent()
// points at the nearest existing ancestor.
TEST_F(LoggingTest, LoggerMadeBeforeItsAncestorStillPropagatesToIt) {
  // Neither "fix" nor "fix.a" exists yet; the reference is kept so its parent can be checked after
  // they are made.
  Logger& deep = getLogger("fix.a.b");  // before "fix" exists
  json section = twoFileSection(dir.string());
  // Root gets no handlers, so anything in all.log arrived through fix's handler.
  section["root"]["handlers"] = json::array();
  section["loggers"] = {{"fix", {{"level", "DEBUG"}, {"handlers", {"all"}}}}};
  dictConfig(section);
  EXPECT_EQ(deep.parent(), &getLogger("fix"));
  // Creating fix.a inserts it between fix and deep, and deep's parent moves to it.
  getLogger("fix.a").info("middle");  // created between the two
  EXPECT_EQ(deep.parent(), &getLogger("fix.a"));
  // Neither deep nor fix.a sets a level, so the nearest one is fix's DEBUG and the record passes.
  deep.debug("deep");
  EXPECT_EQ(readFile(path("all.log")), "middle\ndeep\n");
}

// By default dictConfig disables every logger that already exists unless the section names it or
// it lies below a named one; loggers below a named one stay enabled but have their level reset to
// NOTSET. Loggers made afterwards are untouched.
TEST_F(LoggingTest, ExistingLoggersAreDisabledUnlessNamedOrBelowANamedOne) {
  Logger& before = getLogger("jobs");
  Logger& child = getLogger("relay2.worker");
  child.setLevel(CRITICAL);
  json section = twoFileSection(dir.string());
  section["loggers"] = {{"relay2", {{"level", "DEBUG"}}}};
  dictConfig(section);
  Logger& after = getLogger("jobs2");
  // before is disabled, so its error reaches no handler; after was made later and writes normally.
  before.error("muted");
  after.error("after");
  // With its level reset, child inherits DEBUG from relay2; "all" keeps the record and "info"
  // drops it for being below INFO.
  child.debug("child reset to NOTSET");
  EXPECT_TRUE(before.disabled());
  EXPECT_EQ(child.level(), NOTSET);
  EXPECT_EQ(readFile(path("all.log")), "after\nchild reset to NOTSET\n");

  // With the flag false, other, made before this second call, stays enabled.
  section["disable_existing_loggers"] = false;
  Logger& other = getLogger("kept");
  dictConfig(section);
  EXPECT_FALSE(other.disabled());
}

// An incremental section builds nothing new: it only sets levels on handlers and loggers that
// already exist by name, and root's empty handler list leaves its two handlers in place.
TEST_F(LoggingTest, IncrementalChangesOnlyLevels) {
  dictConfig(twoFileSection(dir.string()));
  dictConfig({{"version", 1},
              {"incremental", true},
              {"handlers", {{"info", {{"level", "DEBUG"}}}}},
              {"root", {{"level", "DEBUG"}, {"handlers", json::array()}}}});
  // Root now passes DEBUG and the "info" handler was lowered to DEBUG, so both files get the
  // record.
  getLogger().debug("now everywhere");
  EXPECT_EQ(readFile(path("all.log")), "now everywhere\n");
  EXPECT_EQ(readFile(path("info.log")), "now everywhere\n");
}

// A filter named "relay" passes relay and any name below it after a dot, but not relayx, which
// only shares the prefix.
TEST_F(LoggingTest, FiltersPassALoggerAndItsDescendants) {
  json section = twoFileSection(dir.string());
  // Keeps loggers that already exist enabled, so whether an earlier test made relay has no effect
  // here.
  section["disable_existing_loggers"] = false;
  section["filters"] = {{"relay", {{"name", "relay"}}}};
  // Only "all" carries the filter, so info.log shows every record, root's own included.
  section["handlers"]["all"]["filters"] = {"relay"};
  // Lowered so the INFO records pass root at all; at WARNING they would never reach either
  // handler.
  section["root"]["level"] = "DEBUG";
  dictConfig(section);
  getLogger("relay").info("a");
  getLogger("relay.worker").info("b");
  getLogger("relayx").info("c");
  getLogger().info("d");
  EXPECT_EQ(readFile(path("all.log")), "a\nb\n");
  EXPECT_EQ(readFile(path("info.log")), "a\nb\nc\nd\n");
}

TEST_F(LoggingTest, StreamHandlerWritesToTheNamedStream) {
  dictConfig({{"version", 1},
              {"handlers",
               {{"out", {{"class", "logging.StreamHandler"}, {"stream", "ext://sys.stdout"}}},
                {"err", {{"class", "logging.StreamHandler"}}}}},
              {"root", {{"level", "DEBUG"}, {"handlers", {"out", "err"}}}}});
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // One record reaches both handlers; both captures are started before this single call.
  getLogger().info("to both");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "to both\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "to both\n");
}

// When no handler is found anywhere on a logger's chain, one notice naming that logger goes to
// stderr, and later lost records, even from another logger, print nothing more.
TEST_F(LoggingTest, NoHandlerAnywherePrintsOneNotice) {
  GTEST_FLAG_SET(death_test_style,
                 "threadsafe");  // a fresh process: the notice is once per process
  // EXPECT_EXIT runs the block in a child process, so earlier tests cannot have printed the notice
  // already; the anchors require the notice to be all of stderr.
  EXPECT_EXIT(
      {
        getLogger("a.b").error("lost");
        getLogger("a.b").error("lost again");
        getLogger("c").error("lost too");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^No handlers could be found for logger \"a.b\"\n$");
}

}  // namespace
}  // namespace quonserver::logging::testing
