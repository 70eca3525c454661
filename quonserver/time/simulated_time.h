// SPDX-License-Identifier: Apache-2.0
// The time source of the tests: time stands still until advance() moves it. Moving it wakes
// every wait whose time-out has passed and hands each alarm that fell due to its context, so
// the reactor's delayed calls and the worker's pauses run without anyone sleeping. Wall time and
// steady time are the same instant, on each clock's scale.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>

#include "quonserver/time/time_source.h"

namespace quonserver::time {

class SimulatedTime final : public TimeSource {
 public:
  explicit SimulatedTime(WallTime start = {});
  ~SimulatedTime() override;
  SimulatedTime(const SimulatedTime&) = delete;
  SimulatedTime& operator=(const SimulatedTime&) = delete;

  WallTime wallNow() const override;
  SteadyTime steadyNow() const override;
  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
               std::optional<Seconds> timeout, std::stop_token stop,
               const std::function<bool()>& ready) override;
  std::unique_ptr<Alarm> makeAlarm(boost::asio::io_context& context,
                                   std::function<void()> due) override;
  // Waits for advance(), or with an onPause hook moves time on by the pause at once.
  bool sleepFor(Seconds length, std::stop_token stop = {}) override;

  // Where a test hears of pauses and waits it lets skip ahead. `ends` tells whether the wait
  // would end now (its condition holds, or a stop was asked for), read under the waiter's lock.
  struct SkipHooks {
    std::function<void(Seconds length)> onPause = nullptr;
    std::function<void(std::optional<Seconds> timeout, const std::function<bool()>& ends)> onWait =
        nullptr;
  };
  // For code under test that runs on the test's own thread, as if nothing else happened
  // meanwhile. With onPause, each pause is told to it and moves time on by its length at once.
  // With onWait, each wait is told to it (which may make the wait's condition hold, or throw to
  // end the test) and, when the condition still does not hold, moves time on to its time-out;
  // a wait without a time-out that nothing ended throws std::logic_error instead of blocking
  // forever. Without a hook, pauses or waits block until advance() as usual.
  void skipAhead(SkipHooks hooks);

  // Moves time on; thread-safe. Alarms that fall due are handed to their contexts in the order
  // of their instants, and waits whose time-out has passed return. Returns once every wait
  // under way has looked at the new time, with how many of them are over (time-out passed,
  // condition held or stop asked for): 0 proves that no wait ended, not just that none has yet.
  template <class Rep, class Period>
  std::size_t advance(std::chrono::duration<Rep, Period> by) {
    return advanceBy(std::chrono::duration_cast<Duration>(by));
  }
  // Sets the instant (both clocks), without waking anything: for stamps, not for timers.
  void set(WallTime at);
  // Seconds and microseconds since the Unix epoch.
  void set(long long seconds, long long micros = 0);

  // Threads inside waitFor() (and sleepFor()) now.
  std::size_t waiting() const;
  // Blocks, in real time, until at least `count` threads wait on this source: how a test knows
  // that the thread it is about to wake has got there.
  void awaitWaiting(std::size_t count) const;

 private:
  class SimulatedAlarm;
  std::size_t advanceBy(Duration by);
  bool waitSkipping(const SkipHooks& hooks, std::unique_lock<std::mutex>& lock,
                    std::optional<Seconds> timeout, std::stop_token stop,
                    const std::function<bool()>& ready);
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable_any* cv;
    // Under *mutex: the last advance this wait has looked at, and whether it is over.
    std::uint64_t looked = 0;
    bool over = false;
  };

  // Guards the sets below; taken before any waiter's mutex, never after.
  mutable std::mutex mutex_;
  mutable std::condition_variable waitingChanged_;
  std::set<Waiter*> waiters_;
  std::set<SimulatedAlarm*> alarms_;
  // Its own lock: read by a waiter that holds its own mutex, which advance() takes after mutex_.
  mutable std::mutex skipMutex_;
  SkipHooks skip_;
  std::atomic<std::int64_t> ticks_;
  // Counts the calls of advance(); a wait notes the last one it has seen.
  std::atomic<std::uint64_t> advances_{0};
};

}  // namespace quonserver::time
