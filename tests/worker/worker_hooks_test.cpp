// The worker's fallback poll and its outcome hooks: an idle worker with a poll interval starts
// a pass when its wait times out, one without waits for an event only; each listed job is
// reported once with how it ended, and only passes that got through the list count as done.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include "quonserver/worker/quon_thread.h"
#include "tests/support/recording_handler.h"
#include "tests/support/worker_fakes.h"

namespace quonserver::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using service::Reply;
using ::testing::ElementsAre;

json job(json id, const std::string& href) {
  return {{"id", id}, {"href", href}};
}

const char* name(JobOutcome outcome) {
  switch (outcome) {
    case JobOutcome::handled:
      return "handled";
    case JobOutcome::failed:
      return "failed";
    case JobOutcome::skipped:
      return "skipped";
  }
  return "?";
}

class WorkerHooksTest : public ::testing::Test {
 protected:
  WorkerHooksTest() {
    deps.jobFinished = [this](JobOutcome o) { trace.add(std::string("outcome ") + name(o)); };
    deps.passCompleted = [this] { trace.add("pass completed"); };
  }

  // Runs the worker on this thread until the script ends.
  void run() { EXPECT_THROW(QuonThread(state, service, deps), EndOfScript); }

  ModuleState state;
  Trace trace;
  ScriptedService service{trace};
  SenderScript sender;
  std::function<void()> whileIdle;
  RecordLogs logs{*state.logger};
  WorkerDependencies deps = recordingDependencies(trace, sender, whileIdle);
};

// Nothing sets the wake flag in either case: only the poll brings the next pass.
struct PollCase {
  const char* name;
  std::optional<std::chrono::duration<double>> interval;
  std::vector<std::string> trace;
};

void PrintTo(const PollCase& c, std::ostream* os) {
  *os << c.name;
}

class FallbackPoll : public WorkerHooksTest, public ::testing::WithParamInterface<PollCase> {};

TEST_P(FallbackPoll, IdleWaitEndsAfterTheIntervalOnlyWhenOneIsSet) {
  service.addList(json::array());
  service.addList(json{job(4, "/documents/4")});
  service.addList(json::array());
  deps.settings.pollInterval = GetParam().interval;
  run();
  EXPECT_THAT(trace.lines(), ::testing::ElementsAreArray(GetParam().trace));
}

INSTANTIATE_TEST_SUITE_P(
    Worker, FallbackPoll,
    ::testing::Values(PollCase{"Off",
                               std::nullopt,
                               {kCreated, fetchList(), "pass completed", deactivate(), waitIdle()}},
                      PollCase{
                          "OneAndAHalfSeconds",
                          1.5s,
                          {kCreated, fetchList(), "pass completed", deactivate(), waitTimed(1.5),
                           // the wait timed out with no event: a pass all the same
                           fetchList(), update(4, "Downloading QUON"), download("/documents/4"),
                           update(4, "Sending QUON"), processPdf("%PDF /documents/4"),
                           update(4, "Done QUON"), "outcome handled", "pass completed", fetchList(),
                           "pass completed", deactivate(), waitTimed(1.5), fetchList()}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerHooksTest, EachListedJobIsReportedOnceWithHowItEnded) {
  service.addList(json{
      job(1, "/documents/1"), job(2, "/documents/2"),        // the sender refuses it
      job(3, "/documents/3"),                                // its document never comes
      "not a job", json{{"id", 5}}, job(6, "/documents/6"),  // empty: neither handled nor failed
      json{{"id", json::array({7})}, {"href", "/documents/7"}}, job(8, "/documents/8")});
  sender.failOn = {"%PDF /documents/2"};
  service.setDocumentStatuses("/documents/3", {ScriptedService::kStatusForever});
  service.setDocument("/documents/6", Reply::fromBytes(""));
  run();

  std::vector<std::string> reported;
  for (const auto& line : trace.lines())
    if (line.starts_with("outcome ") || line == "pass completed") reported.push_back(line);
  EXPECT_THAT(reported, ElementsAre("outcome handled", "outcome failed", "outcome failed",
                                    "outcome skipped", "outcome skipped", "outcome failed",
                                    "outcome handled", "pass completed"));
}

// The watchdog shows a download under the job's id as the records write it: a string id quoted.
TEST_F(WorkerHooksTest, EachJobIsNamedAsItsRecordsNameItBeforeItsFirstRequest) {
  deps.jobStarted = [this](const std::string& id) { trace.add("started " + id); };
  service.addList(json{job(1, "/documents/1"), json{{"id", "a-7"}, {"href", "/documents/a"}}});
  service.setDocument("/documents/a", Reply::fromBytes(""));
  service.addList(json::array());
  run();
  EXPECT_THAT(
      trace.lines(),
      ElementsAre(kCreated, fetchList(), "started 1", update(1, "Downloading QUON"),
                  download("/documents/1"), update(1, "Sending QUON"),
                  processPdf("%PDF /documents/1"), update(1, "Done QUON"), "outcome handled",
                  "started \"a-7\"", update("a-7", "Downloading QUON"), download("/documents/a"),
                  "pass completed", fetchList(), "pass completed", deactivate(), waitIdle()));
}

TEST_F(WorkerHooksTest, APassThatFailsAsAWholeIsNotCompleted) {
  service.addList(Reply::fromBytes("<html>busy</html>"));
  service.addList(json::array());
  run();
  EXPECT_THAT(trace.lines(), ElementsAre(kCreated, fetchList(), pause(10), fetchList(),
                                         "pass completed", deactivate(), waitIdle()));
}

// Calling an empty hook would throw and fail the whole pass; the skip record shows it went on.
TEST_F(WorkerHooksTest, HooksAreOptional) {
  deps.jobFinished = nullptr;
  deps.passCompleted = nullptr;
  service.addList(json{job(1, "/documents/1"), "not a job"});
  run();
  EXPECT_EQ(trace.count(update(1, "Done QUON")), 1u);
  std::vector<std::string> errors;
  for (const auto& e : logs->entries())
    if (e.level == logging::ERROR) errors.push_back(e.msg);
  EXPECT_THAT(errors, ElementsAre(::testing::HasSubstr("Skipping job 2 of 2")));
}

// The production wait: untimed unless a time-out is given, which it then keeps to.
TEST(ProductionWait, ReturnsWhenTheTimeOutPassesWithoutAnEvent) {
  WorkerDependencies deps = WorkerDependencies::production(nullptr, [](int) {});
  Event quonEvent;
  deps.waitForEvent(quonEvent, 20ms);  // would block forever if the time-out were ignored
  EXPECT_FALSE(quonEvent.isSet());
  quonEvent.set();
  deps.waitForEvent(quonEvent, std::nullopt);
  EXPECT_TRUE(quonEvent.isSet());
}

TEST(EventWaitFor, TellsATimeOutFromTheFlag) {
  Event flag;
  EXPECT_FALSE(flag.waitFor(10ms));
  EXPECT_FALSE(flag.waitFor(-1s));
  flag.set();
  EXPECT_TRUE(flag.waitFor(0s));
  // Too long for the clock, or not a number: an untimed wait, which the set flag ends at once.
  EXPECT_TRUE(flag.waitFor(std::chrono::duration<double>(1e300)));
  EXPECT_TRUE(
      flag.waitFor(std::chrono::duration<double>(std::numeric_limits<double>::quiet_NaN())));
}

TEST(EventWaitFor, WakesWhenAnotherThreadSetsTheFlag) {
  Event flag;
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    flag.set();
  });
  EXPECT_TRUE(flag.waitFor(60s));
  setter.join();
}

}  // namespace
}  // namespace quonserver::testing
