// SPDX-License-Identifier: Apache-2.0
// A flag that one thread sets and another waits on, like Python's threading.Event.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

#include "quonserver/time/time_source.h"

namespace quonserver {

class Event {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      flag_ = true;
    }
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    flag_ = false;
  }
  bool isSet() const {
    std::lock_guard lock(mutex_);
    return flag_;
  }
  // Blocks until the flag is set, or until `stop` is requested; returns at once when either
  // already is. True when the flag is set.
  bool wait(std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    return cv_.wait(lock, stop, [this] { return flag_; });
  }
  // As wait(), but gives up once `timeout` (when given) has passed on `time`. A time-out too
  // long for the clock to add (or not a number) waits without one.
  bool waitFor(time::TimeSource& time, std::optional<time::Seconds> timeout,
               std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    return time.waitFor(lock, cv_, timeout, stop, [this] { return flag_; });
  }

 private:
  mutable std::mutex mutex_;
  // _any: it takes a stop token.
  std::condition_variable_any cv_;
  bool flag_ = false;
};

}  // namespace quonserver
