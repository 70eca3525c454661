// SPDX-License-Identifier: Apache-2.0
// A run of failed attempts of one thing (a service endpoint, the push channel), told to an
// operator once it has lasted a minute and once when it ends, however many attempts it took:
// each attempt's own record stays at DEBUG, where an INFO log does not show it.
#pragma once

#include <chrono>
#include <string>

#include "quonserver/logging/logger.h"

namespace quonserver::logging {

class FailureStreak {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // How long failures must last, with no success between them, before the WARNING.
  static constexpr std::chrono::seconds warnAfter{60};

  // `subject` opens both records: a URL without its query, or a name.
  explicit FailureStreak(std::string subject) : subject_(std::move(subject)) {}

  // An attempt failed at `now` (the caller's clock); `what` says how, without secrets. The
  // WARNING is written at the first failure at least warnAfter after the streak began.
  void failed(Logger& log, TimePoint now, const std::string& what);
  // An attempt succeeded: ends the streak, with an INFO saying `how` when it had been warned of.
  void succeeded(Logger& log, TimePoint now, const std::string& how);

 private:
  std::string subject_;
  bool failing_ = false;
  bool warned_ = false;
  TimePoint since_{};
  long attempts_ = 0;
};

}  // namespace quonserver::logging
