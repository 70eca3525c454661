// The one hand-moved time source of the tests: time stands still until the test moves it.
// The same instant serves as wall time (log records, the sandbox's token and job times) and
// as monotonic time (the service client's token expiry), behind each interface those take.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "quonserver/logging/logger.h"
#include "quonserver/service/clock.h"

namespace quonserver::testing {

class ManualClock : public logging::RecordClock {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  explicit ManualClock(WallTime start = {}) : ticks_(start.time_since_epoch().count()) {}
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  // Wall time; also what a log record is stamped with when this is the record clock.
  WallTime now() const override { return WallTime(WallTime::duration(ticks_.load())); }
  // The same instant on the monotonic clock's scale.
  std::chrono::steady_clock::time_point steadyNow() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(now().time_since_epoch()));
  }

  // Thread-safe: the code under test may read the time on another thread.
  void advance(std::chrono::nanoseconds by) {
    ticks_ += std::chrono::duration_cast<WallTime::duration>(by).count();
  }
  void set(WallTime at) { ticks_ = at.time_since_epoch().count(); }
  // Seconds and microseconds since the Unix epoch.
  void set(long long seconds, long long micros = 0) {
    set(WallTime(std::chrono::seconds(seconds) + std::chrono::microseconds(micros)));
  }

  // The service client's clock interface.
  service::Clock& monotonic() { return monotonic_; }
  // The sandbox's clock option.
  std::function<WallTime()> wallFunction() const {
    return [this] { return now(); };
  }

 private:
  class Monotonic : public service::Clock {
   public:
    explicit Monotonic(const ManualClock& owner) : owner_(owner) {}
    time_point now() override { return owner_.steadyNow(); }

   private:
    const ManualClock& owner_;
  };

  std::atomic<std::int64_t> ticks_;
  Monotonic monotonic_{*this};
};

}  // namespace quonserver::testing
