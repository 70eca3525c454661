// The worker's current state and the rule that calls it stuck.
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
    case WorkerState::handOver:
      return "hand-over";
    case WorkerState::pause:
      return "pause";
  }
  return "unknown";
}

WorkerActivity::WorkerActivity(Clock& clock, Clock::duration margin)
    : clock_(clock), margin_(margin) {
  auto now = clock_.now();
  current_ = {WorkerState::busy, now, now, {}};
}

void WorkerActivity::enter(WorkerState state, Clock::duration timeout) {
  auto now = clock_.now();
  std::lock_guard lock(mutex_);
  current_ = {state, now, now, timeout};
}

void WorkerActivity::progress() {
  auto now = clock_.now();
  std::lock_guard lock(mutex_);
  current_.lastProgress = now;
}

WorkerSnapshot WorkerActivity::snapshot() const {
  std::lock_guard lock(mutex_);
  return current_;
}

bool WorkerActivity::stuck(Clock::time_point now) const {
  auto s = snapshot();
  if (s.state == WorkerState::waiting) return false;
  return now - s.lastProgress > s.timeout + margin_;
}

std::string WorkerActivity::describe(Clock::time_point now) const {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  auto s = snapshot();
  auto in = duration_cast<seconds>(now - s.since).count();
  if (s.state == WorkerState::waiting || s.state == WorkerState::busy)
    return fmt::format("worker {} for {} s", toString(s.state), in);
  return fmt::format("worker in {} for {} s (time-out {} s)", toString(s.state), in,
                     duration_cast<seconds>(s.timeout).count());
}

}  // namespace quonserver::ops
