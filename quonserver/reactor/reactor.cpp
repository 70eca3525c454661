// SPDX-License-Identifier: Apache-2.0
// The event loop: delayed calls kept in one ordered map, one alarm of the time source armed
// for the soonest of them.
#include "quonserver/reactor/reactor.h"

#include <boost/asio/post.hpp>

#include <cmath>
#include <exception>
#include <string>

namespace quonserver {

namespace asio = boost::asio;

void DelayedCall::cancel() {
  if (reactor_ == nullptr) return;
  if (reactor_->calls_.erase(key_) != 0) reactor_->rearm();
}

bool DelayedCall::active() const {
  return reactor_ != nullptr && reactor_->calls_.count(key_);
}

Reactor::Reactor(const logging::LoggerSlot& logger, time::TimeSource& time)
    : logger_(logger),
      time_(time),
      context_(std::make_unique<asio::io_context>(1)),
      alarm_(time_.makeAlarm(*context_, [this] { fireDue(); })) {}

void Reactor::run() {
  State expected = State::idle;
  if (!state_.compare_exchange_strong(expected, State::running))
    throw std::logic_error("the reactor is already running");
  thread_.store(std::this_thread::get_id());
  context_->restart();
  auto work = asio::make_work_guard(*context_);
  while (!context_->stopped()) {
    try {
      context_->run();
    } catch (...) {
      // A handler outside invoke() threw; the loop must survive it all the same.
      logger_->exception("Unhandled error in the reactor");
    }
  }
  auto triggers = std::exchange(shutdownTriggers_, {});
  for (const auto& [id, trigger] : triggers) invoke(trigger);
  thread_.store(std::thread::id{});
  state_.store(State::idle);
}

void Reactor::stop() {
  State expected = State::running;
  if (!state_.compare_exchange_strong(expected, State::stopping)) throw ReactorNotRunning();
  context_->stop();
}

std::uint64_t Reactor::addShutdownTrigger(Callable trigger) {
  const std::uint64_t id = nextTrigger_++;
  shutdownTriggers_.emplace(id, std::move(trigger));
  return id;
}

void Reactor::removeShutdownTrigger(std::uint64_t id) {
  shutdownTriggers_.erase(id);
}

bool Reactor::isReactorThread() const {
  return thread_.load() == std::this_thread::get_id();
}

DelayedCall Reactor::callLater(time::Seconds delay, Callable callable) {
  if (!std::isfinite(delay.count()) || delay.count() < 0)
    throw std::invalid_argument("callLater: delay must be a finite number of seconds >= 0, not " +
                                std::to_string(delay.count()));
  // A delay past the clock's end waits for good instead of wrapping round to now.
  const auto when = time::deadlineAfter(now(), delay).value_or(Clock::time_point::max());
  DelayedCall::Key key{when, nextId_++};
  calls_.emplace(key, std::move(callable));
  if (calls_.begin()->first == key) rearm();
  return DelayedCall(this, key);
}

void Reactor::callFromThread(Callable callable) {
  asio::post(*context_, [this, c = std::move(callable)] { invoke(c); });
}

Reactor::Clock::time_point Reactor::now() const {
  return time_.steadyNow();
}

std::vector<double> Reactor::pendingDelays() const {
  std::vector<double> delays;
  auto t = now();
  for (const auto& [key, callable] : calls_)
    delays.push_back(std::chrono::duration<double>(key.first - t).count());
  return delays;
}

Reactor::~Reactor() {
  teardown();
}

void Reactor::teardown() {
  // Pending callables may own sockets of the context: they go first, while it lives.
  // Their destructors may cancel other calls, so the map is emptied before they run.
  auto calls = std::move(calls_);
  calls_.clear();
  calls.clear();
  alarm_.reset();
  context_.reset();  // destroys the handlers still queued, and what they own
}

void Reactor::reset() {
  if (state_.load() != State::idle) throw std::logic_error("reset() while the reactor runs");
  teardown();
  context_ = std::make_unique<asio::io_context>(1);
  alarm_ = time_.makeAlarm(*context_, [this] { fireDue(); });
}

void Reactor::fireDue() {
  // Calls added while firing wait for the next round, so callLater(0) cannot starve the loop.
  const std::uint64_t limit = nextId_;
  for (;;) {
    auto t = now();
    auto it = calls_.begin();
    while (it != calls_.end() && it->first.first <= t && it->first.second >= limit) ++it;
    if (it == calls_.end() || it->first.first > t) break;
    Callable callable = std::move(it->second);
    calls_.erase(it);
    invoke(callable);
  }
  rearm();
}

void Reactor::rearm() {
  if (!alarm_) return;  // inside reset()
  if (calls_.empty()) {
    alarm_->cancel();
    return;
  }
  alarm_->armAt(calls_.begin()->first.first);
}

void Reactor::invoke(const Callable& callable) noexcept {
  try {
    callable();
  } catch (...) {
    logger_->exception("Unhandled error in a reactor callback");
  }
}

}  // namespace quonserver
