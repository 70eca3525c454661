// A flag that one thread sets and another waits on, like Python's threading.Event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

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
  // As wait(), but gives up after `timeout`. A time-out too long for the clock to add (or not
  // a number) waits without one.
  bool waitFor(std::chrono::duration<double> timeout, std::stop_token stop = {}) {
    constexpr std::chrono::duration<double> kLongest = std::chrono::hours(24 * 365 * 100);
    if (!(timeout < kLongest)) return wait(stop);
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, stop,
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout),
                        [this] { return flag_; });
  }

 private:
  mutable std::mutex mutex_;
  // _any: it takes a stop token.
  std::condition_variable_any cv_;
  bool flag_ = false;
};

}  // namespace quonserver
