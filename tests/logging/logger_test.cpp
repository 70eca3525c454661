// SPDX-License-Identifier: Apache-2.0
// Loggers at run time: the cheap pre-check, failing handlers, threads writing at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "quonserver/logging/file_handler.h"
#include "quonserver/python27/formatter.h"
#include "quonserver/python27/logging/dict_config.h"
#include "tests/support/logging_fixture.h"
#include "tests/support/recording_handler.h"

namespace quonserver::logging::testing {
namespace {

using nlohmann::json;
using quonserver::testing::RecordingHandler;

TEST_F(LoggingTest, WouldEmitFollowsHandlersLevelsAndPropagation) {
  Logger& root = getLogger();
  Logger& child = getLogger("gate.child");
  root.setLevel(DEBUG);
  auto handler = std::make_shared<RecordingHandler>();
  handler->setLevel(INFO);
  root.addHandler(handler);
  EXPECT_FALSE(child.wouldEmit(DEBUG));
  EXPECT_TRUE(child.wouldEmit(INFO));
  handler->setLevel(DEBUG);
  EXPECT_TRUE(child.wouldEmit(DEBUG));
  child.setLevel(WARNING);
  EXPECT_FALSE(child.wouldEmit(INFO));
  child.setLevel(NOTSET);
  auto own = std::make_shared<RecordingHandler>();
  own->setLevel(ERROR);
  child.addHandler(own);
  child.setPropagate(false);
  EXPECT_FALSE(child.wouldEmit(INFO));
  EXPECT_TRUE(child.wouldEmit(ERROR));
  child.setPropagate(true);
  child.removeHandler(own);
  child.setDisabled(true);
  EXPECT_FALSE(child.wouldEmit(CRITICAL));
  child.setDisabled(false);
  handler->setLevel(CRITICAL + 1);
  EXPECT_FALSE(child.wouldEmit(CRITICAL));
}

TEST_F(LoggingTest, MessagesAreRenderedOnlyWhenEmittedAndBadArgumentsKeepTheText) {
  auto handler = std::make_shared<RecordingHandler>();
  handler->setLevel(INFO);
  getLogger().setLevel(DEBUG);
  getLogger().addHandler(handler);
  getLogger().debug("%d", "not a number");  // never rendered: nothing would emit it
  getLogger().info("%d items", "three");
  getLogger().info("%s: %d", std::string("https://h/x"), 200);
  EXPECT_THAT(handler->messages(),
              ::testing::ElementsAre(::testing::StartsWith("%d items [bad log arguments:"),
                                     "https://h/x: 200"));
}

class ThrowingHandler : public Handler {
 protected:
  void emit(const LogRecord&) override { throw std::runtime_error("sink broke"); }
};

TEST_F(LoggingTest, FailingHandlersNeverReachTheCaller) {
  auto recording = std::make_shared<RecordingHandler>();
  auto full = std::make_shared<FileHandler>("/dev/full");  // every write fails: ENOSPC
  Logger& root = getLogger();
  root.setLevel(DEBUG);
  root.addHandler(std::make_shared<ThrowingHandler>());
  root.addHandler(full);
  root.addHandler(recording);
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(root.info("first"));
  EXPECT_NO_THROW(root.error("second"));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(recording->messages(), ::testing::ElementsAre("first", "second"));
  EXPECT_THAT(err, ::testing::HasSubstr("Logging error: sink broke"));
  EXPECT_THAT(err, ::testing::HasSubstr("Logging error: [Errno 28] No space left on device"));
  EXPECT_NO_THROW(flushAll());
}

TEST_F(LoggingTest, TwoThreadsNeverInterleaveLines) {
  dictConfig(
      {{"version", 1},
       {"formatters", {{"f", {{"format", "%(threadName)s %(levelname)s %(message)s"}}}}},
       {"handlers",
        {{"file",
          {{"class", "logging.FileHandler"}, {"filename", path("t.log")}, {"formatter", "f"}}}}},
       {"root", {{"level", "DEBUG"}, {"handlers", {"file"}}}}});
  constexpr int kRecords = 10000;
  const std::string padding(120, 'x');
  auto body = [&](const std::string& name) {
    setThreadName(name);
    for (int i = 0; i < kRecords; ++i) getLogger().debug("%s %05d %s", name, i, padding);
  };
  std::thread a(body, "Thread-1");
  std::thread b(body, "Thread-2");
  a.join();
  b.join();
  auto lines = readLines(path("t.log"));
  ASSERT_EQ(lines.size(), 2u * kRecords);
  int next[2] = {0, 0};
  for (const auto& line : lines) {
    // "Thread-N DEBUG Thread-N nnnnn xxx...": both names equal, sequence whole, padding whole.
    std::istringstream in(line);
    std::string threadName, level, name, number, tail, extra;
    in >> threadName >> level >> name >> number >> tail >> extra;
    ASSERT_TRUE(threadName == "Thread-1" || threadName == "Thread-2") << line;
    ASSERT_EQ(level, "DEBUG") << line;
    ASSERT_EQ(name, threadName) << line;
    ASSERT_EQ(tail, padding) << line;
    ASSERT_TRUE(extra.empty()) << line;
    int t = threadName.back() - '1';
    ASSERT_EQ(number.size(), 5u) << line;
    ASSERT_EQ(std::stoi(number), next[t]++) << "records of one thread out of order or lost";
  }
  EXPECT_EQ(next[0], kRecords);
  EXPECT_EQ(next[1], kRecords);
}

TEST_F(LoggingTest, UnnamedThreadsAreNotMainThread) {
  auto handler = std::make_shared<RecordingHandler>();
  getLogger().addHandler(handler);
  std::string name;
  std::thread([&] { name = currentThreadName(); }).join();
  EXPECT_EQ(currentThreadName(), "MainThread");
  EXPECT_THAT(name, ::testing::StartsWith("Dummy-"));
}

}  // namespace
}  // namespace quonserver::logging::testing
