// The fallback poll's interval, read from the optional configuration key "pollInterval"
// (seconds): a pass after that long without an event keeps jobs flowing while the push
// channel is connected but silent.
#pragma once

#include <chrono>
#include <optional>

#include "quonserver/configuration.h"

namespace quonserver::ops {

// Nothing when the key is absent (the worker waits for events only). Throws ConfigError
// naming the file and the key when the value is not a finite number greater than 0.
std::optional<std::chrono::duration<double>> pollInterval(const Configuration& config);

}  // namespace quonserver::ops
