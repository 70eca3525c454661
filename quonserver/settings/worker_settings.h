// SPDX-License-Identifier: Apache-2.0
// What the job worker is given: its fallback poll and the spread of its pause after a failure.
#pragma once

#include <chrono>
#include <optional>

namespace quonserver::settings {

struct WorkerSettings {
  // The fallback poll: when set, an idle worker starts a pass after this long without an event.
  std::optional<std::chrono::duration<double>> pollInterval = std::nullopt;
  // 0 to 1: how much shorter than its 10 s each pause after a failure may be drawn.
  double retryDelayJitter = 0;
};

}  // namespace quonserver::settings
