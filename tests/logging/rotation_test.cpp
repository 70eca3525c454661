// SPDX-License-Identifier: Apache-2.0
// Rollover by size and by time (simulated clock), and reopening after an outside rotation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <nlohmann/json.hpp>

#include "quonserver/logging/logger_registry.h"
#include "quonserver/logging/timed_rotating_file_handler.h"
#include "quonserver/python27/logging/dict_config.h"
#include "tests/support/logging_fixture.h"

namespace quonserver::logging::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class RotationTest : public LoggingTest {
 protected:
  void configure(json handler) {
    handler["filename"] = path("app.log");
    dictConfig({{"version", 1},
                {"handlers", {{"h", handler}}},
                {"root", {{"level", "DEBUG"}, {"handlers", {"h"}}}}});
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(RotationTest, SizeRolloverKeepsBackupCountFilesNewestInTheLog) {
  configure(
      {{"class", "logging.handlers.RotatingFileHandler"}, {"maxBytes", 20}, {"backupCount", 2}});
  for (int i = 1; i <= 6; ++i) getLogger().info("line %04d", i);  // 10 bytes + "\n"
  EXPECT_THAT(files(), ::testing::ElementsAre("app.log", "app.log.1", "app.log.2"));
  EXPECT_EQ(readFile(path("app.log")), "line 0006\n");
  EXPECT_EQ(readFile(path("app.log.1")), "line 0005\n");
  EXPECT_EQ(readFile(path("app.log.2")), "line 0004\n");
}

TEST_F(RotationTest, NothingIsLostAcrossRollovers) {
  configure(
      {{"class", "logging.handlers.RotatingFileHandler"}, {"maxBytes", 100}, {"backupCount", 12}});
  for (int i = 0; i < 40; ++i) getLogger().info("record %04d", i);  // 12 bytes each
  std::string all;
  for (int n = 12; n >= 1; --n) {
    fs::path p = path("app.log." + std::to_string(n));
    if (!fs::exists(p)) continue;
    EXPECT_LT(fs::file_size(p), 100u);
    all += readFile(p);
  }
  all += readFile(path("app.log"));
  std::string expected;
  for (int i = 0; i < 40; ++i)
    expected += "record " + std::string(i < 10 ? "000" : "00") + std::to_string(i) + "\n";
  EXPECT_EQ(all, expected);
  EXPECT_FALSE(fs::exists(path("app.log.13")));
}

TEST_F(RotationTest, SizeCountsWhatEarlierRunsLeftAndZeroBackupsNeverRenames) {
  {
    std::ofstream(path("app.log")) << "0123456789abcd\n";  // 15 bytes from an earlier run
  }
  configure(
      {{"class", "logging.handlers.RotatingFileHandler"}, {"maxBytes", 20}, {"backupCount", 1}});
  getLogger().info("line 0001");
  EXPECT_EQ(readFile(path("app.log.1")), "0123456789abcd\n");
  EXPECT_EQ(readFile(path("app.log")), "line 0001\n");

  configure(
      {{"class", "logging.handlers.RotatingFileHandler"}, {"maxBytes", 20}, {"backupCount", 0}});
  for (int i = 2; i <= 4; ++i) getLogger().info("line %04d", i);
  EXPECT_EQ(readFile(path("app.log")), "line 0001\nline 0002\nline 0003\nline 0004\n");
  EXPECT_THAT(files(), ::testing::ElementsAre("app.log", "app.log.1"));
}

TEST_F(RotationTest, TimedRolloverNamesByThePeriodThatEndedAndPrunes) {
  configure(
      {{"class", "logging.handlers.TimedRotatingFileHandler"}, {"when", "m"}, {"backupCount", 2}});
  // Started at 12:34:56: the first rollover is one minute later, not on the minute.
  getLogger().info("a");
  clock.advance(std::chrono::seconds(59));
  getLogger().info("b");
  EXPECT_THAT(files(), ::testing::ElementsAre("app.log"));
  clock.advance(std::chrono::seconds(1));
  getLogger().info("c");
  EXPECT_THAT(files(), ::testing::ElementsAre("app.log", "app.log.2015-03-01_12-34"));
  EXPECT_EQ(readFile(path("app.log.2015-03-01_12-34")), "a\nb\n");
  for (int i = 0; i < 3; ++i) {
    clock.advance(std::chrono::seconds(60));
    getLogger().info("d%d", i);
  }
  // Rolled: 12-34 (a, b), 12-35 (c), 12-36 (d0), 12-37 (d1); two kept.
  EXPECT_THAT(files(), ::testing::ElementsAre("app.log", "app.log.2015-03-01_12-36",
                                              "app.log.2015-03-01_12-37"));
  EXPECT_EQ(readFile(path("app.log")), "d2\n");
  EXPECT_EQ(readFile(path("app.log.2015-03-01_12-37")), "d1\n");
}

TEST_F(RotationTest, MidnightRolloverAndIdleProcessesDoNotRotate) {
  configure({{"class", "logging.handlers.TimedRotatingFileHandler"}, {"when", "midnight"}});
  getLogger().info("day one");
  clock.set(1425254399);  // 2015-03-01 23:59:59
  getLogger().info("last second");
  clock.set(1425254400 + 3 * 86400 + 5);  // days later: one rollover, named for the first day
  getLogger().info("day four");
  EXPECT_THAT(files(), ::testing::ElementsAre("app.log", "app.log.2015-03-01"));
  EXPECT_EQ(readFile(path("app.log.2015-03-01")), "day one\nlast second\n");
  EXPECT_EQ(readFile(path("app.log")), "day four\n");
}

TEST_F(RotationTest, ScheduleStartsFromAnExistingFilesModificationTime) {
  { std::ofstream(path("app.log")) << "old\n"; }
  utimbuf times{1425213296 - 3000, 1425213296 - 3000};  // an hour would end 600 s from now
  ::utime(path("app.log").c_str(), &times);
  TimedRotatingFileHandler handler(path("app.log"), "H", 1, 0, std::nullopt, false, false, &clock);
  EXPECT_EQ(handler.rolloverAt(), 1425213296 - 3000 + 3600);

  TimedRotatingFileHandler weekly(path("w.log"), "W0", 1, 0, std::nullopt, true, true, &clock);
  // On Sunday 1 March, "W0" rolls when Monday ends: Tuesday 00:00 UTC.
  EXPECT_EQ(weekly.rolloverAt(), 1425340800);
}

TEST_F(RotationTest, WatchedFileReopensAfterLogrotateMovesIt) {
  configure({{"class", "logging.handlers.WatchedFileHandler"}});
  getLogger().info("before");
  fs::rename(path("app.log"), path("app.log.1"));
  getLogger().info("after move");
  fs::remove(path("app.log"));
  getLogger().info("after delete");
  EXPECT_EQ(readFile(path("app.log.1")), "before\n");
  EXPECT_EQ(readFile(path("app.log")), "after delete\n");
}

TEST_F(RotationTest, DelayOpensOnFirstRecordAndModeWTruncates) {
  { std::ofstream(path("app.log")) << "old run\n"; }
  configure({{"class", "logging.FileHandler"}, {"mode", "w"}, {"delay", true}});
  EXPECT_EQ(readFile(path("app.log")), "old run\n");
  getLogger().info("new run");
  EXPECT_EQ(readFile(path("app.log")), "new run\n");
}

// What SIGHUP asks for: every file handler lets go of a file moved aside and writes on in a new
// one by its name; a "w" file is not wiped on the way, and a handler that cannot open its file
// again keeps the one it had.
struct ReopenCase {
  const char* name;
  const char* handlerClass;
  const char* mode;  // nullptr: the class has none
};

json reopenHandler(const ReopenCase& c) {
  json handler = {{"class", c.handlerClass}};
  if (c.mode) handler["mode"] = c.mode;
  return handler;
}

void PrintTo(const ReopenCase& c, std::ostream* os) {
  *os << c.name;
}

class ReopenTest : public RotationTest, public ::testing::WithParamInterface<ReopenCase> {};

TEST_P(ReopenTest, AMovedFileIsLetGoAndANewOneMade) {
  configure(reopenHandler(GetParam()));
  getLogger().info("before");
  fs::rename(path("app.log"), path("app.log.1"));
  getLogger().info("moved");  // still the old file: nothing has told the handler

  const ReopenOutcome outcome = reopenLogFiles();
  EXPECT_EQ(outcome.reopened, 1);
  EXPECT_THAT(outcome.failures, ::testing::IsEmpty());
  getLogger().info("after");
  EXPECT_EQ(readFile(path("app.log.1")), "before\nmoved\n");
  EXPECT_EQ(readFile(path("app.log")), "after\n");
}

TEST_P(ReopenTest, AFileStillInPlaceKeepsItsRecords) {
  configure(reopenHandler(GetParam()));
  getLogger().info("kept");
  EXPECT_EQ(reopenLogFiles().reopened, 1);
  getLogger().info("appended");
  EXPECT_EQ(readFile(path("app.log")), "kept\nappended\n");
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, ReopenTest,
    ::testing::Values(ReopenCase{"FileAppend", "logging.FileHandler", "a"},
                      ReopenCase{"FileWrite", "logging.FileHandler", "w"},
                      ReopenCase{"Rotating", "logging.handlers.RotatingFileHandler", "a"},
                      ReopenCase{"TimedRotating", "logging.handlers.TimedRotatingFileHandler",
                                 nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A log file the relay creates is the owner's and the group's only, whatever the umask; a
// stricter umask narrows it further. Every file handler opens its file the same way.
TEST_F(RotationTest, ANewLogFileIsNeverOpenToEveryone) {
  struct Case {
    mode_t umask, mode;
  };
  for (const Case& c : {Case{000, 0640}, Case{022, 0640}, Case{077, 0600}}) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.umask);
    fs::remove(path("app.log"));
    const mode_t old = ::umask(c.umask);
    configure({{"class", "logging.handlers.WatchedFileHandler"}});
    getLogger().info("line");
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(path("app.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << (st.st_mode & 07777);
  }
}

TEST_F(RotationTest, AFileThatCannotBeOpenedAgainIsNamedAndTheOldOneKept) {
  fs::create_directory(path("logs"));
  dictConfig({{"version", 1},
              {"handlers",
               {{"h", {{"class", "logging.FileHandler"}, {"filename", path("logs/app.log")}}}}},
              {"root", {{"level", "DEBUG"}, {"handlers", {"h"}}}}});
  fs::rename(path("logs"), path("gone"));
  const ReopenOutcome outcome = reopenLogFiles();
  EXPECT_EQ(outcome.reopened, 0);
  ASSERT_EQ(outcome.failures.size(), 1u);
  EXPECT_THAT(outcome.failures[0], ::testing::HasSubstr("[Errno 2]"));
  EXPECT_THAT(outcome.failures[0], ::testing::HasSubstr("logs/app.log"));
  getLogger().info("still written");
  EXPECT_EQ(readFile(path("gone/app.log")), "still written\n");
}

}  // namespace
}  // namespace quonserver::logging::testing
