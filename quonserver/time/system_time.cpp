// SPDX-License-Identifier: Apache-2.0
// The system's clocks; the reactor's alarm is an asio timer.
#include "quonserver/time/system_time.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quonserver::time {

namespace {

class TimerAlarm final : public Alarm {
 public:
  TimerAlarm(boost::asio::io_context& context, std::function<void()> due)
      : timer_(context), due_(std::move(due)) {}

  void armAt(SteadyTime when) override {
    timer_.expires_at(when);
    // expires_at() cancels any wait still pending, whose handler then sees operation_aborted and
    // skips due_; this is how a later armAt() replaces the earlier instant. Only a wait that ran
    // out without error calls due_, on the thread running the context.
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) due_();
    });
  }
  // The pending handler still runs, with an error code, so due_ is not called.
  void cancel() override { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
  std::function<void()> due_;
};

}  // namespace

WallTime SystemTime::wallNow() const {
  return std::chrono::system_clock::now();
}

SteadyTime SystemTime::steadyNow() const {
  return std::chrono::steady_clock::now();
}

bool SystemTime::waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                         std::optional<Seconds> timeout, std::stop_token stop,
                         const std::function<bool()>& ready) {
  std::optional<SteadyTime> deadline;
  // deadlineAfter() gives nullopt for a NaN or too-long time-out, so the wait has no limit; a zero
  // or negative one gives now, so ready is checked once. Both calls return the predicate's result.
  if (timeout) deadline = deadlineAfter(steadyNow(), *timeout);
  if (!deadline) return cv.wait(lock, stop, ready);
  return cv.wait_until(lock, stop, *deadline, ready);
}

std::unique_ptr<Alarm> SystemTime::makeAlarm(boost::asio::io_context& context,
                                             std::function<void()> due) {
  return std::make_unique<TimerAlarm>(context, std::move(due));
}

}  // namespace quonserver::time
