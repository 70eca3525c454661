// SPDX-License-Identifier: Apache-2.0
// Once-per-streak WARNING and INFO records.
#include "quonserver/logging/failure_streak.h"

namespace quonserver::logging {

namespace {

// The count is truncated toward zero: 59.9 s apart reads as 59.
long long wholeSeconds(FailureStreak::TimePoint from, FailureStreak::TimePoint to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

}  // namespace

void FailureStreak::failed(Logger& log, TimePoint now, const std::string& what) {
  if (!failing_) {
    failing_ = true;
    since_ = now;
    attempts_ = 0;
  }
  ++attempts_;
  // Only the first failure at least 60 s after since_ warns. Failures at 0, 30 and 61 s warn at 61
  // with 3 attempts, and later failures in that streak stay silent.
  if (warned_ || now - since_ < warnAfter) return;
  warned_ = true;
  log.warning("%s: failing for %d s (%d attempts); the latest: %s", subject_,
              wholeSeconds(since_, now), attempts_, what);
}

void FailureStreak::succeeded(Logger& log, TimePoint now, const std::string& how) {
  if (warned_) {
    log.info("%s: %s again after failing for %d s", subject_, how, wholeSeconds(since_, now));
  }
  // Both flags are cleared even when no warning was given, so the next failure starts a new streak
  // with its attempts counted from zero.
  failing_ = false;
  warned_ = false;
}

}  // namespace quonserver::logging
