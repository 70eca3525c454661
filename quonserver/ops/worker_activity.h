// What the job worker is doing right now, and since when, so that the watchdog and the
// health check can tell a worker that waits from one that hangs. Written by the worker,
// read from the reactor thread; every member is thread-safe.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "quonserver/service/clock.h"

namespace quonserver::ops {

enum class WorkerState {
  waiting,   // for a push event: may last forever
  busy,      // between steps: bounded by the margin alone
  request,   // inside a request to the service, with its time-out
  handOver,  // inside the sender's process call, with its time-out
  pause,     // in the pause after a failure, for its length
};

std::string_view toString(WorkerState state);

struct WorkerSnapshot {
  WorkerState state;
  service::Clock::time_point since;         // entered this state
  service::Clock::time_point lastProgress;  // entered, or last reported progress
  service::Clock::duration timeout;         // zero for waiting and busy
};

class WorkerActivity {
 public:
  using Clock = service::Clock;

  // Starts busy. `margin` is added to every time-out before the worker counts as stuck.
  explicit WorkerActivity(Clock& clock = service::steadyClock(),
                          Clock::duration margin = std::chrono::seconds(30));

  void waiting() { enter(WorkerState::waiting, {}); }
  void busy() { enter(WorkerState::busy, {}); }
  void request(Clock::duration timeout) { enter(WorkerState::request, timeout); }
  void handOver(Clock::duration timeout) { enter(WorkerState::handOver, timeout); }
  void pause(Clock::duration length) { enter(WorkerState::pause, length); }
  // Restarts the time-out of the current state: a download that keeps receiving data is
  // bounded per wait, not as a whole.
  void progress();

  WorkerSnapshot snapshot() const;
  // True when the worker has been in a bounded state for longer than its time-out plus the
  // margin since it entered it or last made progress. Never true while waiting.
  bool stuck(Clock::time_point now) const;
  bool stuck() const { return stuck(clock_.now()); }
  // One line for a health reply or a status line, e.g. "worker in request for 131 s
  // (time-out 100 s)".
  std::string describe(Clock::time_point now) const;

  // Returns the worker to busy when the scope ends, also on an exception.
  class Scope {
   public:
    explicit Scope(WorkerActivity& activity) : activity_(&activity) {}
    Scope(Scope&& other) noexcept : activity_(std::exchange(other.activity_, nullptr)) {}
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    Scope& operator=(Scope&&) = delete;
    ~Scope() {
      if (activity_) activity_->busy();
    }

   private:
    WorkerActivity* activity_;
  };
  [[nodiscard]] Scope inRequest(Clock::duration timeout) {
    request(timeout);
    return Scope(*this);
  }
  [[nodiscard]] Scope inHandOver(Clock::duration timeout) {
    handOver(timeout);
    return Scope(*this);
  }

 private:
  void enter(WorkerState state, Clock::duration timeout);

  Clock& clock_;
  const Clock::duration margin_;
  mutable std::mutex mutex_;
  WorkerSnapshot current_;
};

}  // namespace quonserver::ops
