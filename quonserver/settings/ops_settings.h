// What operations are given: where the health and metrics listener listens, if anywhere.
#pragma once

#include <optional>
#include <string>

namespace quonserver::settings {

struct OpsSettings {
  // "host:port", already known to parse and resolve; none: no listener.
  std::optional<std::string> metricsListen;
};

}  // namespace quonserver::settings
