// Monotonic time for token expiry: a wall-clock jump must not keep a dead token alive.
// Tests inject a clock they move by hand.
#pragma once

#include <chrono>

namespace quonserver::service {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
};

// The process-wide steady clock.
Clock& steadyClock();

}  // namespace quonserver::service
