// SPDX-License-Identifier: Apache-2.0
// What every time source shares: the pause built on the wait, and deadline arithmetic.
#include "quonserver/time/time_source.h"

#include <cmath>

namespace quonserver::time {

bool TimeSource::sleepFor(Seconds length, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  waitFor(lock, never, length, stop, [] { return false; });
  return !stop.stop_requested();
}

std::optional<SteadyTime> deadlineAfter(SteadyTime from, Seconds seconds) {
  if (std::isnan(seconds.count())) return std::nullopt;
  if (seconds.count() <= 0) return from;
  const Seconds room = std::chrono::duration_cast<Seconds>(SteadyTime::max() - from);
  if (!(seconds < room)) return std::nullopt;
  return from + std::chrono::duration_cast<Duration>(seconds);
}

}  // namespace quonserver::time
