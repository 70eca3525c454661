// The pause between retries, behind a seam so tests never wait for it.
#pragma once

#include <chrono>

namespace quonserver::service {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// Blocks the calling thread.
Sleeper& threadSleeper();

}  // namespace quonserver::service
