// Reads and checks "pollInterval".
#include "quonserver/ops/poll_interval.h"

#include <cmath>

namespace quonserver::ops {

std::optional<std::chrono::duration<double>> pollInterval(const Configuration& config) {
  // A configuration whose top level is not an object counts as lacking the key.
  if (!config.json().is_object() || !config.json().contains("pollInterval")) return std::nullopt;
  const double seconds = config.number("pollInterval").get<double>();
  // NaN fails the comparison and is rejected along with zero and negatives; infinity passes it and
  // is caught by isfinite.
  if (!(seconds > 0) || !std::isfinite(seconds))
    throw ConfigError(config.path() + ": key \"pollInterval\" must be a number of seconds above 0");
  return std::chrono::duration<double>(seconds);
}

}  // namespace quonserver::ops
