// SPDX-License-Identifier: Apache-2.0
// The one source of time: wall time for stamps, steady time for deadlines, interruptible waits,
// and the alarm the reactor's delayed calls ride on. SystemTime is the production source;
// SimulatedTime stands still until a test moves it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace boost::asio {
class io_context;
}

namespace quonserver::time {

using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using Seconds = std::chrono::duration<double>;

// One pending wake-up on an io_context. `due` runs on the thread running that context, never
// inside armAt() or cancel(); a later armAt() replaces the earlier instant.
class Alarm {
 public:
  virtual ~Alarm() = default;
  virtual void armAt(SteadyTime when) = 0;
  virtual void cancel() = 0;
};

class TimeSource {
 public:
  virtual ~TimeSource() = default;

  virtual WallTime wallNow() const = 0;
  virtual SteadyTime steadyNow() const = 0;

  // Blocks on `cv` (`lock` held on entry and on return) until `ready()` holds, `timeout` has
  // passed on this source (none, or one too long to add: no limit) or `stop` is requested.
  // Whoever makes `ready()` true notifies `cv`. Returns ready().
  virtual bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                       std::optional<Seconds> timeout, std::stop_token stop,
                       const std::function<bool()>& ready) = 0;

  // An alarm whose `due` runs on `context`'s thread.
  virtual std::unique_ptr<Alarm> makeAlarm(boost::asio::io_context& context,
                                           std::function<void()> due) = 0;

  // Pauses for `length`; false when `stop` ended the pause early.
  virtual bool sleepFor(Seconds length, std::stop_token stop = {});
};

// `seconds` after `from`, held at the clock's end instead of overflowing; nullopt for a time-out
// too long (or not a number) to count as one.
std::optional<SteadyTime> deadlineAfter(SteadyTime from, Seconds seconds);

}  // namespace quonserver::time
