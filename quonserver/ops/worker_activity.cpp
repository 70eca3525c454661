// SPDX-License-Identifier: Apache-2.0
// The worker's current state, the rule that calls it stuck, and how it is told.
#include "quonserver/ops/worker_activity.h"

#include <fmt/format.h>

namespace quonserver::ops {

std::string_view toString(WorkerState state) {
  switch (state) {
    case WorkerState::waiting:
      return "waiting";
    case WorkerState::busy:
      return "busy";
    case WorkerState::request:
      return "request";
    case WorkerState::download:
      return "download";
    case WorkerState::sender:
      return "sender";
    case WorkerState::pause:
      return "pause";
  }
  // Reached only for a value outside the listed enumerators, which a cast can produce.
  return "unknown";
}

WorkerActivity::WorkerActivity(const time::TimeSource& time, Duration margin)
    : time_(time), margin_(margin) {
  auto now = time_.steadyNow();
  // Starts busy with a zero time-out, so until another state is entered the worker counts as stuck
  // once the margin alone has passed since construction (30 s by default).
  current_ = {WorkerState::busy, now, now, {}};
}

void WorkerActivity::enter(WorkerState state, Duration timeout, std::string job) {
  auto now = time_.steadyNow();
  std::lock_guard lock(mutex_);
  // Entering any state restarts both `since` and `lastProgress` and resets `received` to 0, since
  // it is left out of the initializer.
  current_ = {state, now, now, timeout, std::move(job)};
}

void WorkerActivity::download(Duration timeout) {
  auto now = time_.steadyNow();
  std::lock_guard lock(mutex_);
  // The job id comes from `job_` as set by jobStarted, not from the caller.
  current_ = {WorkerState::download, now, now, timeout, job_};
}

void WorkerActivity::jobStarted(std::string job) {
  std::lock_guard lock(mutex_);
  job_ = std::move(job);
}

void WorkerActivity::progress() {
  auto now = time_.steadyNow();
  std::lock_guard lock(mutex_);
  // Only `lastProgress` moves; `since` stays, so describe still reports the whole time spent in
  // the state.
  current_.lastProgress = now;
}

void WorkerActivity::received(std::uint64_t bytes) {
  auto now = time_.steadyNow();
  std::lock_guard lock(mutex_);
  current_.lastProgress = now;
  // `bytes` is a running total of the current reply and replaces the old count rather than adding
  // to it.
  current_.received = bytes;
}

WorkerSnapshot WorkerActivity::snapshot() const {
  std::lock_guard lock(mutex_);
  return current_;
}

namespace {

// Whether `s` has made no progress for longer than it may, at `now`.
bool overdue(const WorkerSnapshot& s, WorkerActivity::TimePoint now,
             WorkerActivity::Duration margin) {
  // Waiting and sender are never overdue, whatever their time-out holds.
  if (s.state == WorkerState::waiting || s.state == WorkerState::sender) return false;
  // Strictly greater: a request with a 100 s time-out and a 30 s margin is overdue only after more
  // than 130 s without progress; busy (time-out zero) after more than 30 s.
  return now - s.lastProgress > s.timeout + margin;
}

}  // namespace

bool WorkerActivity::stuck(TimePoint now) const {
  return overdue(snapshot(), now, margin_);
}

std::string WorkerActivity::describe(TimePoint now) const {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  auto s = snapshot();
  // Counted from entering the state, not from the last progress, and truncated to whole seconds.
  auto in = duration_cast<seconds>(now - s.since).count();
  auto timeout = duration_cast<seconds>(s.timeout).count();
  switch (s.state) {
    case WorkerState::waiting:
      return "worker waiting";
    case WorkerState::busy:
      return fmt::format("worker busy for {} s", in);
    case WorkerState::download: {
      std::string line = fmt::format("downloading job {}: {} bytes in {} s", s.job, s.received, in);
      // The silence clause appears only once the download is overdue by the same rule stuck()
      // uses.
      if (overdue(s, now, margin_))
        line += fmt::format(", nothing received for {} s (time-out {} s)",
                            duration_cast<seconds>(now - s.lastProgress).count(), timeout);
      return line;
    }
    case WorkerState::sender:
      if (s.job.empty()) return fmt::format("worker in the sender's deactivate for {} s", in);
      return fmt::format("handing over job {} for {} s", s.job, in);
    case WorkerState::request:
    // Request and pause fall through to the generic line with their time-out.
    case WorkerState::pause:
      break;
  }
  return fmt::format("worker in {} for {} s (time-out {} s)", toString(s.state), in, timeout);
}

}  // namespace quonserver::ops
