// SPDX-License-Identifier: Apache-2.0
// The worker's fallback poll, what it tells its observer, and its stop: an idle worker with a
// poll interval starts a pass when its wait times out, one without waits for an event only;
// each listed job is reported once with how it ended, and only passes that got through the
// list count as done; a stop ends the waits at once and a pass between two jobs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <optional>
#include <stop_token>
#include <thread>

#include "quonserver/time/system_time.h"
#include "quonserver/worker/quon_thread.h"
#include "tests/support/recording_handler.h"
#include "tests/support/worker_fakes.h"

namespace quonserver::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using service::Reply;
using ::testing::ElementsAre;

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

// Writes the worker's job reports into the trace; the ids of started jobs only when asked.
class TraceObserver : public RelayObserver {
 public:
  explicit TraceObserver(Trace& trace) : trace_(trace) {}
  void jobStarted(const std::string& id) override {
    if (traceStarts) trace_.add("started " + id);
  }
  void jobFinished(JobOutcome o, const std::string&) override {
    trace_.add(std::string("outcome ") + name(o));
  }
  void passCompleted() override { trace_.add("pass completed"); }

  bool traceStarts = false;

 private:
  Trace& trace_;
};

class WorkerHooksTest : public ::testing::Test {
 protected:
  // Runs the worker on this thread until the script ends.
  void run() { EXPECT_THROW(QuonThread(state, service, deps, observer), EndOfScript); }

  ModuleState state;
  time::SimulatedTime time;
  Trace trace;
  TraceObserver observer{trace};
  ScriptedService service{trace};
  SenderScript sender;
  std::function<void()> whileIdle;
  RecordLogs logs{*state.logger};
  WorkerDependencies deps = recordingDependencies(trace, sender, whileIdle, time);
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
  service.addList(json::array({job(4, "/documents/4")}));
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
  observer.traceStarts = true;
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

// Nobody watching is no failure; the skip record shows the pass went on.
TEST_F(WorkerHooksTest, TheObserverIsOptional) {
  service.addList(json{job(1, "/documents/1"), "not a job"});
  EXPECT_THROW(QuonThread(state, service, deps), EndOfScript);
  EXPECT_EQ(trace.count(update(1, "Done QUON")), 1u);
  std::vector<std::string> errors;
  for (const auto& e : logs->entries())
    if (e.level == logging::ERROR) errors.push_back(e.msg);
  EXPECT_THAT(errors, ElementsAre(::testing::HasSubstr("Skipping job 2 of 2")));
}

// The production wait, on the relay's system time: untimed unless a time-out is given, which it
// then keeps to.
class ProductionWait : public ::testing::Test {
 protected:
  time::SystemTime systemTime;
  time::SystemRandom random;
  WorkerDependencies deps = WorkerDependencies::production(nullptr, systemTime, random, [](int) {});
};

TEST_F(ProductionWait, ReturnsWhenTheTimeOutPassesWithoutAnEvent) {
  Event quonEvent;
  // Would block forever if the time-out were ignored.
  EXPECT_FALSE(quonEvent.waitFor(*deps.time, 20ms));
  quonEvent.set();
  EXPECT_TRUE(quonEvent.waitFor(*deps.time, std::nullopt));
}

// A stop ends the untimed wait for an event, a long timed one and the pause after a failure
// while they block, and one already requested returns at once.
TEST_F(ProductionWait, AStopEndsTheWaitsAndThePause) {
  struct Case {
    const char* name;
    std::function<void(Event&, std::stop_token)> block;
  };
  const std::vector<Case> cases = {
      {"untimed wait",
       [&](Event& e, std::stop_token s) { e.waitFor(*deps.time, std::nullopt, s); }},
      {"timed wait", [&](Event& e, std::stop_token s) { e.waitFor(*deps.time, 3600s, s); }},
      {"pause",
       [&](Event&, std::stop_token s) { deps.time->sleepFor(kPauseAfterFailure * 360, s); }},
  };
  for (const auto& c : cases) {
    Event quonEvent;
    std::stop_source stop;
    std::promise<void> entered;
    auto returned = std::async(std::launch::async, [&] {
      entered.set_value();
      c.block(quonEvent, stop.get_token());
    });
    entered.get_future().wait();
    stop.request_stop();
    ASSERT_EQ(returned.wait_for(10s), std::future_status::ready) << c.name;
    EXPECT_FALSE(quonEvent.isSet()) << c.name;
    // Already stopped: no wait at all.
    c.block(quonEvent, stop.get_token());
  }
}

// A stop asked for while a job is being handed over lets that job finish, journal and report
// included, and ends the pass before the next job; the worker then returns.
TEST_F(WorkerHooksTest, AStopDuringAHandOverEndsThePassBeforeTheNextJob) {
  service.addList(json{job(1, "/documents/1"), job(2, "/documents/2")});
  std::stop_source stop;
  // Call 3 is job 1's "Sending QUON", just before the hand-over.
  service.beforeCall(3, [&] { stop.request_stop(); });
  QuonThread(state, service, deps, observer, stop.get_token());
  EXPECT_THAT(trace.lines(), ElementsAre(kCreated, fetchList(), update(1, "Downloading QUON"),
                                         download("/documents/1"), update(1, "Sending QUON"),
                                         processPdf("%PDF /documents/1"), update(1, "Done QUON"),
                                         "outcome handled"));
}

// A stop asked for during a download: the worker has given the stop to its requester, so the
// download is abandoned; or it has all its bytes already. Either way nothing is handed over, no
// further status is reported, the pass ends there, and one INFO record says why.
struct DownloadStopCase {
  const char* name;
  bool honoursCancel;
  std::string record;
};

void PrintTo(const DownloadStopCase& c, std::ostream* os) {
  *os << c.name;
}

class StopDuringADownload : public WorkerHooksTest,
                            public ::testing::WithParamInterface<DownloadStopCase> {};

TEST_P(StopDuringADownload, HandsNothingOver) {
  service.honoursCancel = GetParam().honoursCancel;
  service.addList(json{job(1, "/documents/1"), job(2, "/documents/2")});
  std::stop_source stop;
  // Call 2 is job 1's download.
  service.beforeCall(2, [&] { stop.request_stop(); });
  QuonThread(state, service, deps, observer, stop.get_token());
  EXPECT_THAT(trace.lines(), ElementsAre(kCreated, fetchList(), update(1, "Downloading QUON"),
                                         download("/documents/1")));
  EXPECT_THAT(logs->messagesAt(logging::INFO), ElementsAre(GetParam().record));
  EXPECT_THAT(logs->messagesAt(logging::ERROR), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Worker, StopDuringADownload,
    ::testing::Values(
        DownloadStopCase{"Abandoned", true,
                         "Job 1 stays listed, the relay is stopping: /documents/1: cancelled"},
        DownloadStopCase{"Complete", false,
                         "Job 1 stays listed, the relay is stopping: downloaded, not handed over"}),
    [](const auto& info) { return std::string(info.param.name); });

// Stopped while it waits for an event, the worker returns without another pass.
TEST_F(WorkerHooksTest, AStopWhileIdleEndsTheWorker) {
  service.addList(json::array());
  std::stop_source stop;
  whileIdle = [&] { stop.request_stop(); };
  QuonThread(state, service, deps, observer, stop.get_token());
  EXPECT_THAT(trace.lines(),
              ElementsAre(kCreated, fetchList(), "pass completed", deactivate(), waitIdle()));
}

TEST(EventWaitFor, TellsATimeOutFromTheFlag) {
  time::SystemTime systemTime;
  Event flag;
  EXPECT_FALSE(flag.waitFor(systemTime, 10ms));
  EXPECT_FALSE(flag.waitFor(systemTime, -1s));
  flag.set();
  EXPECT_TRUE(flag.waitFor(systemTime, 0s));
  // Too long for the clock, or not a number: an untimed wait, which the set flag ends at once.
  EXPECT_TRUE(flag.waitFor(systemTime, std::chrono::duration<double>(1e300)));
  EXPECT_TRUE(flag.waitFor(
      systemTime, std::chrono::duration<double>(std::numeric_limits<double>::quiet_NaN())));
}

// On simulated time: a timed wait ends when time reaches its end, or earlier when another
// thread sets the flag, and not before either.
TEST(EventWaitFor, EndsWithItsTimeOutOrWhenAnotherThreadSetsTheFlag) {
  time::SimulatedTime time;
  Event flag;
  auto timedOut = std::async(std::launch::async, [&] { return flag.waitFor(time, 60s); });
  time.awaitWaiting(1);
  time.advance(59s);
  EXPECT_EQ(timedOut.wait_for(20ms), std::future_status::timeout);
  time.advance(1s);
  EXPECT_FALSE(timedOut.get());

  auto woken = std::async(std::launch::async, [&] { return flag.waitFor(time, 60s); });
  time.awaitWaiting(1);
  flag.set();
  EXPECT_TRUE(woken.get());
}

}  // namespace
}  // namespace quonserver::testing
