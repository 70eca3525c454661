// WorkerActivity: when a worker counts as stuck, for each state, with and without progress.
#include "quonserver/ops/worker_activity.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quonserver::ops {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

class ManualClock final : public service::Clock {
 public:
  time_point now() override { return now_; }
  void advance(duration by) { now_ += by; }

 private:
  time_point now_{seconds(1000)};
};

constexpr auto kMargin = seconds(30);

struct StuckCase {
  const char* name;
  std::function<void(WorkerActivity&)> enter;
  service::Clock::duration after;
  bool stuck;
};

class WorkerStuckTest : public ::testing::TestWithParam<StuckCase> {};

TEST_P(WorkerStuckTest, StuckOnlyBeyondTheTimeOutPlusTheMargin) {
  ManualClock clock;
  WorkerActivity activity(clock, kMargin);
  clock.advance(hours(5));  // time spent before entering must not count
  GetParam().enter(activity);
  clock.advance(GetParam().after);
  EXPECT_EQ(activity.stuck(clock.now()), GetParam().stuck);
  EXPECT_EQ(activity.stuck(), GetParam().stuck);
}

const auto kRequest = [](WorkerActivity& a) { a.request(seconds(100)); };
const auto kHandOver = [](WorkerActivity& a) { a.handOver(seconds(100)); };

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
        StuckCase{"HandOverAtTimeOutPlusMargin", kHandOver, seconds(130), false},
        StuckCase{"HandOverBeyond", kHandOver, seconds(131), true},
        StuckCase{"PauseWithinItsLength", [](WorkerActivity& a) { a.pause(seconds(10)); },
                  seconds(40), false},
        StuckCase{"PauseBeyond", [](WorkerActivity& a) { a.pause(seconds(10)); }, seconds(41),
                  true},
        // A new state starts its own time-out: a short request after a long wait.
        StuckCase{"RequestAfterLongWait",
                  [](WorkerActivity& a) {
                    a.waiting();
                    a.request(seconds(10));
                  },
                  seconds(40), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WorkerActivityTest, ProgressRestartsTheTimeOutButNotTheStateStart) {
  ManualClock clock;
  WorkerActivity activity(clock, kMargin);
  activity.request(seconds(100));
  auto entered = clock.now();
  clock.advance(seconds(120));
  activity.progress();
  clock.advance(seconds(120));
  EXPECT_FALSE(activity.stuck(clock.now()));
  clock.advance(seconds(11));
  EXPECT_TRUE(activity.stuck(clock.now()));
  auto snapshot = activity.snapshot();
  EXPECT_EQ(snapshot.state, WorkerState::request);
  EXPECT_EQ(snapshot.since, entered);
  EXPECT_EQ(snapshot.lastProgress, entered + seconds(120));
  EXPECT_EQ(activity.describe(clock.now()), "worker in request for 251 s (time-out 100 s)");
}

TEST(WorkerActivityTest, ScopeReturnsToBusyAlsoOnAnException) {
  ManualClock clock;
  WorkerActivity activity(clock, kMargin);
  activity.waiting();
  try {
    auto scope = activity.inHandOver(seconds(100));
    EXPECT_EQ(activity.snapshot().state, WorkerState::handOver);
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
  EXPECT_EQ(activity.describe(clock.now()), "worker busy for 3 s");
}

}  // namespace
}  // namespace quonserver::ops
