// SPDX-License-Identifier: Apache-2.0
// What the job worker is doing right now, and since when, so that the watchdog and the
// health check can tell a worker that waits or makes progress from one that hangs. Written by
// the worker (and by the service client as data arrives), read from the reactor thread; every
// member is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "quonserver/time/time_source.h"

namespace quonserver::ops {

enum class WorkerState {
  waiting,   // for a push event: may last forever
  busy,      // between steps: bounded by the margin alone
  request,   // inside a request to the service: each wait for data bounded by its time-out
  download,  // fetching a job's document: bounded like a request, as long as bytes arrive
  sender,    // inside a call of the sender: the plug-in bounds its own device waits
  pause,     // in the pause after a failure, for its length
};

std::string_view toString(WorkerState state);

struct WorkerSnapshot {
  WorkerState state;
  time::SteadyTime since;         // entered this state
  time::SteadyTime lastProgress;  // entered, or last reported progress
  time::Duration timeout;         // zero for waiting, busy and sender
  std::string job = {};           // download and sender: the job's id as the worker logs it
  std::uint64_t received = 0;     // download: bytes of the current try so far
};

class WorkerActivity {
 public:
  using TimePoint = time::SteadyTime;
  using Duration = time::Duration;

  // Starts busy. `margin` is added to every time-out before the worker counts as stuck. States
  // are timed on `time`'s steady clock; it must outlive this.
  explicit WorkerActivity(const time::TimeSource& time, Duration margin = std::chrono::seconds(30));

  void waiting() { enter(WorkerState::waiting, {}); }
  void busy() { enter(WorkerState::busy, {}); }
  void request(Duration timeout) { enter(WorkerState::request, timeout); }
  // The document of the job last named by jobStarted.
  void download(Duration timeout);
  // `job` empty: a call that concerns no job (deactivate).
  void inSenderCall(std::string job) { enter(WorkerState::sender, {}, std::move(job)); }
  void pause(Duration length) { enter(WorkerState::pause, length); }
  // The worker took up the job with this id; its download is shown under it.
  void jobStarted(std::string job);
  // Restarts the time-out of the current state: a request is bounded per wait, not as a whole.
  void progress();
  // `bytes` of the current reply have arrived so far: progress, and shown for a download.
  void received(std::uint64_t bytes);

  WorkerSnapshot snapshot() const;
  TimePoint now() const { return time_.steadyNow(); }
  const time::TimeSource& timeSource() const { return time_; }
  // True when the worker has been in a bounded state for longer than its time-out plus the
  // margin since it entered it or last made progress. Never true while waiting or inside the
  // sender.
  bool stuck(TimePoint now) const;
  bool stuck() const { return stuck(time_.steadyNow()); }
  // One line for a health reply or a status line, e.g. "handing over job 7 for 140 s",
  // "downloading job 7: 163840 bytes in 160 s" or "worker in request for 131 s (time-out
  // 100 s)".
  std::string describe(TimePoint now) const;
  std::string describe() const { return describe(time_.steadyNow()); }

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
  [[nodiscard]] Scope inRequest(Duration timeout) {
    request(timeout);
    return Scope(*this);
  }
  [[nodiscard]] Scope inDownload(Duration timeout) {
    download(timeout);
    return Scope(*this);
  }
  [[nodiscard]] Scope inSender(std::string job) {
    inSenderCall(std::move(job));
    return Scope(*this);
  }

 private:
  void enter(WorkerState state, Duration timeout, std::string job = {});

  const time::TimeSource& time_;
  const Duration margin_;
  mutable std::mutex mutex_;
  WorkerSnapshot current_;
  std::string job_;  // the job last started
};

}  // namespace quonserver::ops
