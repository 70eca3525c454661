// SPDX-License-Identifier: Apache-2.0
// Simulated time: one atomic instant, the waits registered so that advance() can wake them, and
// alarms that post to their contexts when the instant passes theirs.
#include "quonserver/time/simulated_time.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace quonserver::time {

class SimulatedTime::SimulatedAlarm final : public Alarm {
 public:
  SimulatedAlarm(SimulatedTime& owner, boost::asio::io_context& context, std::function<void()> due)
      : owner_(owner), context_(context), due_(std::move(due)) {
    std::lock_guard lock(owner_.mutex_);
    owner_.alarms_.insert(this);
  }
  ~SimulatedAlarm() override {
    std::lock_guard lock(owner_.mutex_);
    owner_.alarms_.erase(this);
  }

  void armAt(SteadyTime when) override {
    std::lock_guard lock(owner_.mutex_);
    at_ = when;
    if (when <= owner_.steadyNow()) fireLocked();
  }
  void cancel() override {
    std::lock_guard lock(owner_.mutex_);
    at_.reset();
  }

  // With the owner's mutex held.
  std::optional<SteadyTime> at() const { return at_; }
  void fireLocked() {
    at_.reset();
    boost::asio::post(context_, due_);
  }

 private:
  SimulatedTime& owner_;
  boost::asio::io_context& context_;
  std::function<void()> due_;
  std::optional<SteadyTime> at_;
};

SimulatedTime::SimulatedTime(WallTime start) : ticks_(start.time_since_epoch().count()) {}

SimulatedTime::~SimulatedTime() = default;

WallTime SimulatedTime::wallNow() const {
  return WallTime(WallTime::duration(ticks_.load()));
}

SteadyTime SimulatedTime::steadyNow() const {
  return SteadyTime(std::chrono::duration_cast<Duration>(wallNow().time_since_epoch()));
}

bool SimulatedTime::waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                            std::optional<Seconds> timeout, std::stop_token stop,
                            const std::function<bool()>& ready) {
  SkipHooks skip;
  {
    std::lock_guard guard(skipMutex_);
    skip = skip_;
  }
  if (skip.onWait) return waitSkipping(skip, lock, timeout, stop, ready);
  std::optional<SteadyTime> deadline;
  if (timeout) deadline = deadlineAfter(steadyNow(), *timeout);
  Waiter waiter{lock.mutex(), &cv};
  // Registered without the caller's lock, which advance() takes after this source's mutex; the
  // condition is checked again under the lock before the first wait.
  lock.unlock();
  {
    std::lock_guard guard(mutex_);
    waiters_.insert(&waiter);
  }
  waitingChanged_.notify_all();
  lock.lock();
  cv.wait(lock, stop, [&] {
    // The advance first: the instant read next is at least the one it set.
    const std::uint64_t seen = advances_.load();
    const bool over = ready() || (deadline && steadyNow() >= *deadline);
    if (seen != waiter.looked || over) {
      waiter.looked = seen;
      waiter.over = over;
      cv.notify_all();  // an advance may wait for this look
    }
    return over;
  });
  // Also when a stop ended it, without a last look.
  waiter.over = true;
  cv.notify_all();
  lock.unlock();
  {
    std::lock_guard guard(mutex_);
    waiters_.erase(&waiter);
  }
  waitingChanged_.notify_all();
  lock.lock();
  return ready();
}

bool SimulatedTime::sleepFor(Seconds length, std::stop_token stop) {
  std::function<void(Seconds)> onPause;
  {
    std::lock_guard lock(skipMutex_);
    onPause = skip_.onPause;
  }
  if (!onPause) return TimeSource::sleepFor(length, stop);
  onPause(length);
  if (stop.stop_requested()) return false;
  advance(length);
  return true;
}

void SimulatedTime::skipAhead(SkipHooks hooks) {
  std::lock_guard lock(skipMutex_);
  skip_ = std::move(hooks);
}

bool SimulatedTime::waitSkipping(const SkipHooks& hooks, std::unique_lock<std::mutex>& lock,
                                 std::optional<Seconds> timeout, std::stop_token stop,
                                 const std::function<bool()>& ready) {
  if (stop.stop_requested()) return ready();
  // The hooks run without the waiter's lock, which they may need (to set the flag waited on);
  // it is held again when this returns, also by an exception.
  struct Relock {
    std::unique_lock<std::mutex>& lock;
    ~Relock() {
      if (!lock.owns_lock()) lock.lock();
    }
  } relock{lock};
  std::mutex& mutex = *lock.mutex();
  lock.unlock();
  hooks.onWait(timeout, [&] {
    std::lock_guard guard(mutex);
    return ready() || stop.stop_requested();
  });
  lock.lock();
  if (ready() || stop.stop_requested()) return ready();
  if (!timeout) throw std::logic_error("a wait without a time-out that nothing else can end");
  lock.unlock();
  advance(*timeout);
  lock.lock();
  return ready();
}

std::unique_ptr<Alarm> SimulatedTime::makeAlarm(boost::asio::io_context& context,
                                                std::function<void()> due) {
  return std::make_unique<SimulatedAlarm>(*this, context, std::move(due));
}

std::size_t SimulatedTime::advanceBy(Duration by) {
  std::lock_guard lock(mutex_);
  ticks_ += std::chrono::duration_cast<WallTime::duration>(by).count();
  const std::uint64_t advance = ++advances_;
  const SteadyTime now = steadyNow();
  std::vector<SimulatedAlarm*> due;
  for (SimulatedAlarm* alarm : alarms_)
    if (alarm->at() && *alarm->at() <= now) due.push_back(alarm);
  std::sort(due.begin(), due.end(), [](auto* a, auto* b) { return *a->at() < *b->at(); });
  for (SimulatedAlarm* alarm : due) alarm->fireLocked();
  // Each wait looks again before this returns. A wait that is over cannot leave the set while
  // this holds mutex_; it has noted that it is over before it tries to.
  std::size_t over = 0;
  for (Waiter* waiter : waiters_) {
    std::unique_lock waiterLock(*waiter->mutex);
    waiter->cv->notify_all();
    waiter->cv->wait(waiterLock, [&] { return waiter->over || waiter->looked >= advance; });
    if (waiter->over) ++over;
  }
  return over;
}

void SimulatedTime::set(WallTime at) {
  ticks_ = at.time_since_epoch().count();
}

void SimulatedTime::set(long long seconds, long long micros) {
  set(WallTime(std::chrono::seconds(seconds) + std::chrono::microseconds(micros)));
}

std::size_t SimulatedTime::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void SimulatedTime::awaitWaiting(std::size_t count) const {
  std::unique_lock lock(mutex_);
  waitingChanged_.wait(lock, [&] { return waiters_.size() >= count; });
}

}  // namespace quonserver::time
