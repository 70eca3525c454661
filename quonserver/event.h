// A flag that one thread sets and another waits on, like Python's threading.Event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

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
  // Blocks until the flag is set; returns at once when it already is.
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return flag_; });
  }
  // As wait(), but gives up after `timeout`; true when the flag is set. A time-out too long for
  // the clock to add (or not a number) waits without one.
  bool waitFor(std::chrono::duration<double> timeout) {
    constexpr std::chrono::duration<double> kLongest = std::chrono::hours(24 * 365 * 100);
    std::unique_lock lock(mutex_);
    if (!(timeout < kLongest)) {
      cv_.wait(lock, [this] { return flag_; });
      return true;
    }
    return cv_.wait_for(lock,
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout),
                        [this] { return flag_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool flag_ = false;
};

}  // namespace quonserver
