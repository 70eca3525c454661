// Production clock and sleeper.
#include <thread>

#include "quonserver/service/clock.h"
#include "quonserver/service/sleeper.h"

namespace quonserver::service {

namespace {

class SteadyClock final : public Clock {
 public:
  // The steady clock never goes backwards when the wall clock is set.
  time_point now() override { return std::chrono::steady_clock::now(); }
};

class ThreadSleeper final : public Sleeper {
 public:
  // Blocks for the full duration; nothing can wake it early.
  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

// A function-local static, built once on first use even across threads and shared by every caller.
Clock& steadyClock() {
  static SteadyClock clock;
  return clock;
}

Sleeper& threadSleeper() {
  static ThreadSleeper sleeper;
  return sleeper;
}

}  // namespace quonserver::service
