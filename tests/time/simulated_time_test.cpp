// SPDX-License-Identifier: Apache-2.0
// The simulated time source: alarms fire in order when time passes them, waits return when
// their time-out passes or a stop is requested, and nothing happens before its instant. The
// system source's waits are checked for what needs no clock reading: stop and readiness.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "quonserver/time/simulated_time.h"
#include "quonserver/time/system_time.h"

namespace quonserver::time {
namespace {

using namespace std::chrono_literals;

TEST(SimulatedTime, WallAndSteadyTimeMoveOnlyWhenAdvanced) {
  SimulatedTime time(WallTime(1'700'000'000s));
  const SteadyTime steady = time.steadyNow();
  EXPECT_EQ(time.wallNow(), WallTime(1'700'000'000s));
  time.advance(1500ms);
  EXPECT_EQ(time.wallNow(), WallTime(1'700'000'001'500ms));
  EXPECT_EQ(time.steadyNow() - steady, 1500ms);
  time.set(12, 34);
  EXPECT_EQ(time.wallNow(), WallTime(12s + 34us));
}

TEST(SimulatedTime, AdvanceHandsDueAlarmsToTheirContextInTheOrderOfTheirInstants) {
  SimulatedTime time;
  boost::asio::io_context context;
  std::vector<std::string> fired;
  auto late = time.makeAlarm(context, [&] { fired.push_back("late"); });
  auto early = time.makeAlarm(context, [&] { fired.push_back("early"); });
  auto cancelled = time.makeAlarm(context, [&] { fired.push_back("cancelled"); });
  auto beyond = time.makeAlarm(context, [&] { fired.push_back("beyond"); });
  const SteadyTime t0 = time.steadyNow();
  late->armAt(t0 + 20s);
  early->armAt(t0 + 10s);
  cancelled->armAt(t0 + 5s);
  cancelled->cancel();
  beyond->armAt(t0 + 21s);

  time.advance(19s);
  context.run();
  EXPECT_EQ(fired, (std::vector<std::string>{"early"}));
  time.advance(1s);
  context.restart();
  context.run();
  EXPECT_EQ(fired, (std::vector<std::string>{"early", "late"}));
  // Re-armed in the past: due at once, still through the context, never inside armAt().
  early->armAt(t0);
  EXPECT_EQ(fired.size(), 2u);
  context.restart();
  context.run();
  EXPECT_EQ(fired, (std::vector<std::string>{"early", "late", "early"}));
}

TEST(SimulatedTime, ASleepEndsWhenTimeReachesItsEndAndNotBefore) {
  SimulatedTime time;
  auto slept = std::async(std::launch::async, [&] { return time.sleepFor(10s); });
  time.awaitWaiting(1);
  EXPECT_EQ(time.advance(9999ms), 0u);
  EXPECT_EQ(time.waiting(), 1u);
  EXPECT_EQ(time.advance(1ms), 1u);
  EXPECT_TRUE(slept.get());
  EXPECT_EQ(time.waiting(), 0u);
}

// advance() comes back only once each wait has looked at the new time, so what it says ended
// is known at once: a test can tell "no wait ended" from "none has ended yet".
TEST(SimulatedTime, AdvanceReturnsOnceEveryWaitHasLookedAndCountsTheWaitsItEnded) {
  SimulatedTime time;
  std::mutex mutex;
  std::condition_variable_any cv;
  std::vector<SteadyTime> looks;  // the instants the untimed wait saw
  std::stop_source stop;
  auto untimed = std::async(std::launch::async, [&] {
    std::unique_lock lock(mutex);
    return time.waitFor(lock, cv, std::nullopt, stop.get_token(), [&] {
      looks.push_back(time.steadyNow());
      return false;
    });
  });
  auto timed = std::async(std::launch::async, [&] { return time.sleepFor(5s); });
  time.awaitWaiting(2);
  const SteadyTime t0 = time.steadyNow();

  EXPECT_EQ(time.advance(4s), 0u);
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(looks.empty());
    EXPECT_EQ(looks.back(), t0 + 4s);
  }
  EXPECT_EQ(time.advance(1s), 1u);  // the sleep's end; the untimed wait goes on
  EXPECT_TRUE(timed.get());
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(looks.back(), t0 + 5s);
  }
  EXPECT_EQ(time.advance(std::chrono::hours(24 * 365)), 0u);
  EXPECT_EQ(time.waiting(), 1u);
  stop.request_stop();
  EXPECT_FALSE(untimed.get());
}

TEST(SimulatedTime, AStopRequestEndsAWaitWithoutTimeMoving) {
  SimulatedTime time;
  std::stop_source stop;
  auto slept = std::async(std::launch::async, [&] { return time.sleepFor(10s, stop.get_token()); });
  time.awaitWaiting(1);
  stop.request_stop();
  EXPECT_FALSE(slept.get());
}

// A wait on a flag ends with the flag, with its time-out, or never by itself without one.
TEST(SimulatedTime, AWaitEndsWhenItsConditionHoldsOrItsTimeOutPasses) {
  SimulatedTime time;
  std::mutex mutex;
  std::condition_variable_any cv;
  bool flag = false;
  auto waitOnFlag = [&](std::optional<Seconds> timeout, std::stop_token stop = {}) {
    std::unique_lock lock(mutex);
    return time.waitFor(lock, cv, timeout, stop, [&] { return flag; });
  };

  auto timedOut = std::async(std::launch::async, waitOnFlag, Seconds(5));
  time.awaitWaiting(1);
  EXPECT_EQ(time.advance(5s), 1u);
  EXPECT_FALSE(timedOut.get());

  std::stop_source stop;
  auto untimed = std::async(std::launch::async, waitOnFlag, std::nullopt, stop.get_token());
  time.awaitWaiting(1);
  EXPECT_EQ(time.advance(std::chrono::hours(24 * 365)), 0u);
  {
    std::lock_guard lock(mutex);
    flag = true;
  }
  cv.notify_all();
  EXPECT_TRUE(untimed.get());
  EXPECT_TRUE(waitOnFlag(Seconds(0)));  // already set: at once
}

TEST(SimulatedTime, SkippedPausesAreToldAndMoveTimeOnAtOnce) {
  SimulatedTime time;
  std::vector<double> pauses;
  time.skipAhead({.onPause = [&](Seconds pause) { pauses.push_back(pause.count()); }});
  const SteadyTime t0 = time.steadyNow();
  EXPECT_TRUE(time.sleepFor(Seconds(10)));
  EXPECT_TRUE(time.sleepFor(Seconds(0.25)));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(time.sleepFor(Seconds(5), stop.get_token()));  // told, but time stays
  EXPECT_EQ(pauses, (std::vector<double>{10, 0.25, 5}));
  EXPECT_EQ(time.steadyNow() - t0, 10250ms);
}

// Skipped, a wait is told, may be ended by what the hook does, moves time to its time-out
// otherwise, and one that could never end says so instead of hanging the test.
TEST(SimulatedTime, SkippedWaitsAreToldAndEndWithoutBlocking) {
  SimulatedTime time;
  std::mutex mutex;
  std::condition_variable_any cv;
  bool flag = false;
  std::vector<std::string> told;
  std::function<void()> whileWaiting;
  time.skipAhead({.onWait = [&](std::optional<Seconds> timeout, const auto& ready) {
    told.push_back((ready() ? "set " : "unset ") +
                   (timeout ? std::to_string(static_cast<int>(timeout->count())) : "untimed"));
    if (whileWaiting) std::exchange(whileWaiting, nullptr)();
  }});
  auto waitOnFlag = [&](std::optional<Seconds> timeout) {
    std::unique_lock lock(mutex);
    const bool result = time.waitFor(lock, cv, timeout, {}, [&] { return flag; });
    EXPECT_TRUE(lock.owns_lock());
    return result;
  };
  const SteadyTime t0 = time.steadyNow();

  EXPECT_FALSE(waitOnFlag(Seconds(30)));
  EXPECT_EQ(time.steadyNow() - t0, 30s);
  EXPECT_THROW(waitOnFlag(std::nullopt), std::logic_error);
  whileWaiting = [&] {
    std::lock_guard lock(mutex);  // the hook runs without the waiter's lock
    flag = true;
  };
  EXPECT_TRUE(waitOnFlag(std::nullopt));
  EXPECT_TRUE(waitOnFlag(Seconds(30)));
  EXPECT_EQ(time.steadyNow() - t0, 30s);  // a set flag ends the wait at once
  EXPECT_EQ(told,
            (std::vector<std::string>{"unset 30", "unset untimed", "unset untimed", "set 30"}));
}

TEST(SystemTime, AWaitEndsOnItsConditionOrAStopAndAZeroTimeOutAtOnce) {
  SystemTime time;
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  EXPECT_FALSE(time.waitFor(lock, cv, Seconds(0), {}, [] { return false; }));
  EXPECT_TRUE(time.waitFor(lock, cv, std::nullopt, {}, [] { return true; }));
  EXPECT_TRUE(lock.owns_lock());
  lock.unlock();

  std::stop_source stop;
  auto slept = std::async(std::launch::async,
                          [&] { return time.sleepFor(std::chrono::hours(1), stop.get_token()); });
  stop.request_stop();
  EXPECT_FALSE(slept.get());
}

TEST(DeadlineAfter, SaturatesInsteadOfOverflowing) {
  const SteadyTime t0{1000s};
  EXPECT_EQ(deadlineAfter(t0, Seconds(2.5)), t0 + 2500ms);
  EXPECT_EQ(deadlineAfter(t0, Seconds(-1)), t0);
  EXPECT_EQ(deadlineAfter(t0, Seconds(1e300)), std::nullopt);
  EXPECT_EQ(deadlineAfter(t0, Seconds(std::numeric_limits<double>::infinity())), std::nullopt);
  EXPECT_EQ(deadlineAfter(t0, Seconds(std::numeric_limits<double>::quiet_NaN())), std::nullopt);
}

}  // namespace
}  // namespace quonserver::time
