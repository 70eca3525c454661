// SPDX-License-Identifier: Apache-2.0
// WorkerActivity: when a worker counts as stuck, for each state, with and without progress, and
// how it describes itself.
#include "quonserver/ops/worker_activity.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "quonserver/time/simulated_time.h"

namespace quonserver::ops {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Time stands still at 1000 s until a test moves it.
const time::WallTime kActivityStart{seconds(1000)};

// Grace added to every state's own time-out before the worker counts as stuck: a 100 s request is
// stuck only after 130 s, a 10 s pause after 40 s, and busy, which shows no time-out of its own,
// after the 30 s alone.
constexpr auto kMargin = seconds(30);

// One row of the table: `enter` moves the activity into a state, `after` is how far the clock then
// runs, and `stuck` is the expected answer.
struct StuckCase {
  const char* name;
  std::function<void(WorkerActivity&)> enter;
  WorkerActivity::Duration after;
  bool stuck;
};

// Lets gtest show a failing row by its name, since a std::function member has nothing readable to
// print.
void PrintTo(const StuckCase& c, std::ostream* os) {
  *os << c.name;
}

class WorkerStuckTest : public ::testing::TestWithParam<StuckCase> {};

// The five hours that pass before `enter` prove the time-out counts from entering the state, not
// from construction. Both `stuck` overloads are checked, the one given the time and the one
// without, and they must agree.
TEST_P(WorkerStuckTest, StuckOnlyBeyondTheTimeOutPlusTheMargin) {
  time::SimulatedTime clock{kActivityStart};
  WorkerActivity activity(clock, kMargin);
  clock.advance(hours(5));  // time spent before entering must not count
  GetParam().enter(activity);
  clock.advance(GetParam().after);
  EXPECT_EQ(activity.stuck(clock.steadyNow()), GetParam().stuck);
  EXPECT_EQ(activity.stuck(), GetParam().stuck);
}

// Shared by the table below and by DescribesEachState, so both test the same 100 s time-outs and
// the job "7".
const auto kRequest = [](WorkerActivity& a) { a.request(seconds(100)); };
const auto kHandOver = [](WorkerActivity& a) { a.inSenderCall("7"); };
const auto kDownload = [](WorkerActivity& a) {
  a.jobStarted("7");
  a.download(seconds(100));
};

// Each timed state is tried on both sides of its limit: exactly time-out plus margin is still
// alive, and one nanosecond more is stuck. The last lambda turns each row's `name` into the test
// name.
INSTANTIATE_TEST_SUITE_P(
    States, WorkerStuckTest,
    ::testing::Values(
        StuckCase{"WaitingForever", [](WorkerActivity& a) { a.waiting(); }, hours(1000), false},
        StuckCase{"BusyWithinMargin", [](WorkerActivity& a) { a.busy(); }, kMargin, false},
        StuckCase{"BusyBeyondMargin", [](WorkerActivity& a) { a.busy(); }, kMargin + nanoseconds(1),
                  true},
        StuckCase{"RequestWithinTimeOut", kRequest, seconds(99), false},
        StuckCase{"RequestAtTimeOutPlusMargin", kRequest, seconds(130), false},
        StuckCase{"RequestBeyond", kRequest, seconds(130) + nanoseconds(1), true},
        // The sender bounds its own device waits: however long it takes, that is work.
        StuckCase{"HandOverForHours", kHandOver, hours(10), false},
        StuckCase{"DeactivateForHours", [](WorkerActivity& a) { a.inSenderCall(""); }, hours(10),
                  false},
        StuckCase{"DownloadAtTimeOutPlusMargin", kDownload, seconds(130), false},
        StuckCase{"DownloadReceivingNothingBeyond", kDownload, seconds(130) + nanoseconds(1), true},
        StuckCase{"PauseWithinItsLength", [](WorkerActivity& a) { a.pause(seconds(10)); },
                  seconds(40), false},
        StuckCase{"PauseBeyond", [](WorkerActivity& a) { a.pause(seconds(10)); }, seconds(41),
                  true},
        // A new state starts its own time-out: a short request after a long wait.
        StuckCase{"RequestAfterLongWait",
                  [](WorkerActivity& a) {
                    // The earlier `waiting` call carries no deadline into the request: the
                    // request's 10 s plus 30 s, that is 40 s, starts at this call.
                    a.waiting();
                    a.request(seconds(10));
                  },
                  seconds(40), false}),
    [](const auto& info) { return std::string(info.param.name); });

// The request is entered at 0 s, and progress comes at 120 s, which moves the deadline to 120 +
// 100 + 30 = 250 s. So 240 s is alive and 251 s is stuck. `since` keeps the entry time, and
// `describe` counts 251 s from it.
TEST(WorkerActivityTest, ProgressRestartsTheTimeOutButNotTheStateStart) {
  time::SimulatedTime clock{kActivityStart};
  WorkerActivity activity(clock, kMargin);
  activity.request(seconds(100));
  auto entered = clock.steadyNow();
  clock.advance(seconds(120));
  activity.progress();
  clock.advance(seconds(120));
  EXPECT_FALSE(activity.stuck(clock.steadyNow()));
  clock.advance(seconds(11));
  EXPECT_TRUE(activity.stuck(clock.steadyNow()));
  auto snapshot = activity.snapshot();
  EXPECT_EQ(snapshot.state, WorkerState::request);
  EXPECT_EQ(snapshot.since, entered);
  EXPECT_EQ(snapshot.lastProgress, entered + seconds(120));
  EXPECT_EQ(activity.describe(clock.steadyNow()), "worker in request for 251 s (time-out 100 s)");
}

// The scope object restores busy when it is destroyed, even when it is left by an exception. After
// a move, the state holds until the moved-to scope ends at the closing brace.
TEST(WorkerActivityTest, ScopeReturnsToBusyAlsoOnAnException) {
  time::SimulatedTime clock{kActivityStart};
  WorkerActivity activity(clock, kMargin);
  activity.waiting();
  try {
    auto scope = activity.inSender("7");
    EXPECT_EQ(activity.snapshot().state, WorkerState::sender);
    throw std::runtime_error("sender failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(activity.snapshot().state, WorkerState::busy);
  {
    auto scope = activity.inRequest(seconds(100));
    auto moved = std::move(scope);
    EXPECT_EQ(activity.snapshot().state, WorkerState::request);
  }
  EXPECT_EQ(activity.snapshot().state, WorkerState::busy);
  clock.advance(seconds(3));
  EXPECT_EQ(activity.describe(clock.steadyNow()), "worker busy for 3 s");
}

}  // namespace
}  // namespace quonserver::ops

namespace quonserver::ops {
namespace {

// A slow download stays alive as long as bytes arrive, and says how far it got; one that stops
// receiving is stuck once its time-out and the margin have passed since the last bytes.
TEST(WorkerActivityTest, DownloadIsAliveWhileBytesArrive) {
  // `received` takes the running byte total, and each call counts as progress. After 160 s, 1024 ×
  // 160 = 163840 bytes. Then 131 s with no bytes passes 100 + 30, so the download is stuck, and
  // `describe` adds how long nothing arrived. The quoted job id is printed as given.
  time::SimulatedTime clock{kActivityStart};
  WorkerActivity activity(clock, kMargin);
  activity.jobStarted("\"a-7\"");
  auto scope = activity.inDownload(seconds(100));
  for (int second = 1; second <= 160; ++second) {
    clock.advance(seconds(1));
    activity.received(1024u * second);
    ASSERT_FALSE(activity.stuck()) << second;
  }
  EXPECT_EQ(activity.describe(), "downloading job \"a-7\": 163840 bytes in 160 s");
  clock.advance(seconds(131));
  EXPECT_TRUE(activity.stuck());
  EXPECT_EQ(activity.describe(),
            "downloading job \"a-7\": 163840 bytes in 291 s, nothing received for 131 s "
            "(time-out 100 s)");
}

// Each case starts from a fresh clock and activity and is described 42 s after entering. Waiting
// reports no duration, and only request, download and pause show a time-out.
TEST(WorkerActivityTest, DescribesEachState) {
  struct Case {
    std::function<void(WorkerActivity&)> enter;
    const char* text;  // 42 s after entering
  };
  const Case cases[] = {
      {[](WorkerActivity& a) { a.waiting(); }, "worker waiting"},
      {[](WorkerActivity& a) { a.busy(); }, "worker busy for 42 s"},
      {kRequest, "worker in request for 42 s (time-out 100 s)"},
      {kDownload, "downloading job 7: 0 bytes in 42 s"},
      {kHandOver, "handing over job 7 for 42 s"},
      {[](WorkerActivity& a) { a.inSenderCall(""); }, "worker in the sender's deactivate for 42 s"},
      {[](WorkerActivity& a) { a.pause(seconds(10)); }, "worker in pause for 42 s (time-out 10 s)"},
  };
  for (const auto& c : cases) {
    time::SimulatedTime clock{kActivityStart};
    WorkerActivity activity(clock, kMargin);
    c.enter(activity);
    clock.advance(seconds(42));
    EXPECT_EQ(activity.describe(), c.text);
  }
}

}  // namespace
}  // namespace quonserver::ops
