// SPDX-License-Identifier: Apache-2.0
// The event loop of the push channel: one io_context run on the main thread, with
// delayed calls on the relay's time source, and a thread-safe hand-over.
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "quonserver/logging/logger_slot.h"
#include "quonserver/time/time_source.h"

namespace quonserver {

class Reactor;

// stop() on a reactor that is not running.
class ReactorNotRunning : public std::runtime_error {
 public:
  ReactorNotRunning() : std::runtime_error("the reactor is not running") {}
};

// Handle of one callLater; cancelling after it fired, or twice, does nothing.
class DelayedCall {
 public:
  DelayedCall() = default;
  void cancel();
  bool active() const;

 private:
  friend class Reactor;
  using Key = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;
  DelayedCall(Reactor* reactor, Key key) : reactor_(reactor), key_(key) {}
  Reactor* reactor_ = nullptr;
  Key key_{};
};

class Reactor {
 public:
  using Clock = std::chrono::steady_clock;
  using Callable = std::function<void()>;

  // Errors escaping a callback are written to `logger`, read at each use. Delayed calls fall
  // due on `time`, which must outlive the reactor: with a simulated source they run when a
  // test moves it.
  Reactor(const logging::LoggerSlot& logger, time::TimeSource& time);
  // Only while not running, and after every object using the context is gone.
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // Runs callbacks on the calling thread until stop(). Exceptions escaping a callback are
  // logged and the loop goes on. Calls handed over before run() run once it starts.
  void run();
  // Makes run() return. Throws ReactorNotRunning when it is not running or already stopping.
  void stop();
  bool running() const { return state_.load() == State::running; }
  // True on the thread inside run().
  bool isReactorThread() const;

  // Calls `callable` on the reactor thread after `delay`. Reactor thread only. Negative or
  // non-finite delays throw std::invalid_argument; one too long for the clock to hold
  // (centuries) never falls due.
  DelayedCall callLater(time::Seconds delay, Callable callable);
  // Hands `callable` to the reactor thread; safe from any thread (not from a signal handler).
  void callFromThread(Callable callable);
  // Runs `trigger` on the reactor thread once run() has stopped turning, before it returns:
  // how an open connection reports a stop that no handler of its will see. Each trigger runs
  // once. Reactor thread only (or while not running); remove it when it no longer applies.
  std::uint64_t addShutdownTrigger(Callable trigger);
  void removeShutdownTrigger(std::uint64_t id);

  boost::asio::io_context& context() { return *context_; }
  Clock::time_point now() const;

  // Delays, in seconds from now, of the calls still pending, soonest first. Reactor thread.
  std::vector<double> pendingDelays() const;
  // Drops every pending call and handler and starts over with a fresh io_context.
  // Only while not running, and after every object using the old context is gone.
  void reset();

 private:
  friend class DelayedCall;
  enum class State { idle, running, stopping };

  void teardown();
  void fireDue();
  void rearm();
  void invoke(const Callable& callable) noexcept;

  const logging::LoggerSlot& logger_;
  time::TimeSource& time_;
  std::unique_ptr<boost::asio::io_context> context_;
  std::unique_ptr<time::Alarm> alarm_;
  std::atomic<State> state_{State::idle};
  std::atomic<std::thread::id> thread_{};
  std::map<DelayedCall::Key, Callable> calls_;
  std::map<std::uint64_t, Callable> shutdownTriggers_;
  std::uint64_t nextTrigger_ = 1;  // 0 is no trigger
  std::uint64_t nextId_ = 0;
};

}  // namespace quonserver
