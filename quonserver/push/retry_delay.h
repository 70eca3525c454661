// The reconnect back-off: the next delay from the current one and the configured factor
// and ceiling, with JSON numbers kept as the configuration gives them (an integer times
// an integer stays an integer; a fraction anywhere makes a fraction).
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace quonserver::push {

// The shortest delay a factor below 1 shrinks to, in seconds: a shrinking delay must not turn
// into a reconnect loop without pause.
inline constexpr double kShrinkFloor = 0.5;

// current × factor, or `ceiling` itself when the product is not below it. A product below
// both `current` and kShrinkFloor stops at kShrinkFloor, or stays at `current` when that is
// already below it. All three are JSON numbers: the settings were checked at start-up.
nlohmann::json nextRetryDelay(const nlohmann::json& current, const nlohmann::json& factor,
                              const nlohmann::json& ceiling);

}  // namespace quonserver::push
