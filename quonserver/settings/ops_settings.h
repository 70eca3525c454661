// SPDX-License-Identifier: Apache-2.0
// What operations are given: where the health and metrics listener listens, if anywhere, and
// how long a stop signal lets a hand-over under way run to its end.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace quonserver::settings {

struct OpsSettings {
  // "host:port", already known to parse and resolve; none: no listener.
  std::optional<std::string> metricsListen;
  // Set: the first stop signal stops new work and waits this long for a hand-over under way;
  // none: every stop is immediate.
  std::optional<std::chrono::duration<double>> stopGrace;
};

}  // namespace quonserver::settings
