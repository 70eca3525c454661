// SPDX-License-Identifier: Apache-2.0
// The worker's thread stopped in each of its steps, as the relay stops it: asked to stop, given
// its bound, then cut. Every step but a call of the sender ends and the thread is joined; a
// hand-over finishes within the bound, and past it only the sender's call is waited out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "quonserver/worker/quon_thread.h"
#include "tests/support/recording_handler.h"
#include "tests/support/worker_fakes.h"

namespace quonserver::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Long enough for a loaded machine (TSan) to notice a stop; a step that ends on its stop
// returns far sooner, one that does not never does.
constexpr std::chrono::milliseconds kReturns = 10s;
// What a step that must not end on the stop alone is given to show that it does not.
constexpr std::chrono::milliseconds kHolds = 100ms;

class WorkerStopTest : public ::testing::Test {
 public:
  void start() { worker = startQuonThread(state, service, deps(), noObserver()); }

  // Pauses and waits block on `time` until the stop: nothing advances it.
  WorkerDependencies deps() {
    return {
        .makeSender = [this](const json& port) -> std::unique_ptr<Sender> {
          trace.add("create " + port.dump());
          return std::make_unique<FakeSender>(trace, sender);
        },
        .time = &time,
        .random = nullptr,
        .requestStop = [this](int status) { trace.add("requestStop " + std::to_string(status)); },
        .settings = {.pollInterval = std::nullopt},
        .senderPort = "spool",
        .journal = nullptr,
        .downloads = std::make_shared<const service::DownloadFolder>("unused"),
    };
  }

  std::vector<std::string> recordsAt(int level) { return logs->messagesAt(level); }

  ModuleState state;
  time::SimulatedTime time;
  Trace trace;
  ScriptedService service{trace};
  SenderScript sender;
  RecordLogs logs{*state.logger};
  std::unique_ptr<WorkerThread> worker;
};

// Steps that end on the stop alone: the thread returns and is joined within the bound.
struct QuietStepCase {
  const char* name;
  std::function<void(WorkerStopTest&)> arrange;  // before the worker starts
  std::function<void(WorkerStopTest&)> reached;  // blocks until the worker is in the step
  std::vector<std::string> trace;
  std::vector<std::string> info;
};

void PrintTo(const QuietStepCase& c, std::ostream* os) {
  *os << c.name;
}

class StopEndsTheStep : public WorkerStopTest,
                        public ::testing::WithParamInterface<QuietStepCase> {};

TEST_P(StopEndsTheStep, AndTheThreadIsJoined) {
  const QuietStepCase& c = GetParam();
  c.arrange(*this);
  start();
  c.reached(*this);
  EXPECT_TRUE(worker->stop(kReturns));
  EXPECT_THAT(trace.lines(), ElementsAreArray(c.trace));
  EXPECT_THAT(recordsAt(logging::INFO), ElementsAreArray(c.info));
}

INSTANTIATE_TEST_SUITE_P(
    Worker, StopEndsTheStep,
    ::testing::Values(QuietStepCase{"Waiting",
                                    [](WorkerStopTest& t) { t.service.addList(json::array()); },
                                    [](WorkerStopTest& t) { t.time.awaitWaiting(1); },
                                    {kCreated, fetchList(), deactivate()},
                                    {}},
                      QuietStepCase{"Pausing",
                                    [](WorkerStopTest& t) {
                                      t.service.addList(json::array({job(1, "/documents/1")}));
                                      t.sender.failOn = {"%PDF /documents/1"};
                                    },
                                    [](WorkerStopTest& t) { t.time.awaitWaiting(1); },
                                    {kCreated, fetchList(), update(1, "Downloading QUON"),
                                     download("/documents/1"), update(1, "Sending QUON"),
                                     processPdf("%PDF /documents/1")},
                                    {}},
                      QuietStepCase{
                          "Downloading",
                          [](WorkerStopTest& t) {
                            t.service.addList(json::array({job(1, "/documents/1")}));
                            t.service.blockedCall = 2;
                          },
                          [](WorkerStopTest& t) { t.service.entered.get_future().wait(); },
                          {kCreated, fetchList(), update(1, "Downloading QUON"),
                           download("/documents/1")},
                          {"Job 1 stays listed, the relay is stopping: /documents/1: cancelled"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A request to the service itself runs on after the stop, as it may still finish within the
// bound; once the bound has passed the cut ends it at once, without an ERROR.
struct RequestCase {
  const char* name;
  std::size_t blockedCall;
  std::vector<std::string> trace;
  std::string info;
};

void PrintTo(const RequestCase& c, std::ostream* os) {
  *os << c.name;
}

class CutEndsTheRequest : public WorkerStopTest,
                          public ::testing::WithParamInterface<RequestCase> {};

TEST_P(CutEndsTheRequest, AndTheThreadIsJoined) {
  const RequestCase& c = GetParam();
  service.addList(json::array({job(1, "/documents/1"), job(2, "/documents/2")}));
  service.blockedCall = c.blockedCall;
  start();
  service.entered.get_future().wait();
  EXPECT_FALSE(worker->stop(kHolds));
  EXPECT_TRUE(worker->cut(kReturns));
  EXPECT_THAT(trace.lines(), ElementsAreArray(c.trace));
  EXPECT_THAT(recordsAt(logging::INFO), ElementsAre(c.info));
  EXPECT_THAT(recordsAt(logging::ERROR), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Worker, CutEndsTheRequest,
    ::testing::Values(
        RequestCase{"Listing",
                    0,
                    {kCreated, fetchList()},
                    "Job list pass ended while fetching the job list, the relay is stopping: "
                    "/quonJobList: cancelled"},
        RequestCase{"ReportingProgress",
                    1,
                    {kCreated, fetchList(), update(1, "Downloading QUON")},
                    "Job 1 stays listed, the relay is stopping: /updjob: cancelled"}),
    [](const auto& info) { return std::string(info.param.name); });

// A hand-over under way when the stop comes finishes, is reported done, and the pass ends
// before the next job.
TEST_F(WorkerStopTest, AHandOverFinishesWithinTheBound) {
  service.addList(json::array({job(1, "/documents/1"), job(2, "/documents/2")}));
  std::promise<void> inSender;
  std::promise<void> release;
  sender.whileProcessing = [&] {
    inSender.set_value();
    release.get_future().wait();
  };
  start();
  inSender.get_future().wait();
  EXPECT_FALSE(worker->stop(kHolds));
  release.set_value();
  EXPECT_TRUE(worker->stop(kReturns));
  EXPECT_THAT(trace.lines(), ElementsAre(kCreated, fetchList(), update(1, "Downloading QUON"),
                                         download("/documents/1"), update(1, "Sending QUON"),
                                         processPdf("%PDF /documents/1"), update(1, "Done QUON")));
}

// Past the bound nothing can cut the sender's call: the cut says the thread is left running.
// Once the call returns, the "Done QUON" that would follow is cut too and the thread ends.
TEST_F(WorkerStopTest, PastTheBoundOnlyTheSendersCallIsWaitedOut) {
  service.addList(json::array({job(1, "/documents/1")}));
  std::promise<void> inSender;
  std::promise<void> release;
  sender.whileProcessing = [&] {
    inSender.set_value();
    release.get_future().wait();
  };
  start();
  inSender.get_future().wait();
  EXPECT_FALSE(worker->stop(kHolds));
  EXPECT_FALSE(worker->cut(kHolds));
  release.set_value();
  EXPECT_TRUE(worker->cut(kReturns));
  EXPECT_THAT(trace.lines(), ElementsAre(kCreated, fetchList(), update(1, "Downloading QUON"),
                                         download("/documents/1"), update(1, "Sending QUON"),
                                         processPdf("%PDF /documents/1"), update(1, "Done QUON")));
  EXPECT_THAT(recordsAt(logging::INFO),
              ElementsAre("Job 1 stays listed, the relay is stopping: /updjob: cancelled"));
}

}  // namespace
}  // namespace quonserver::testing
