// The reconnect back-off: the next delay from the current one and the configured factor
// and ceiling, with JSON numbers kept as the configuration gives them (an integer times
// an integer stays an integer; a fraction anywhere makes a fraction).
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace quonserver::push {

// current × factor, or `ceiling` itself when the product is not below it. Throws
// std::invalid_argument naming `factorKey` or `ceilingKey` when a value is not a number.
nlohmann::json nextRetryDelay(const nlohmann::json& current, const nlohmann::json& factor,
                              const nlohmann::json& ceiling);

}  // namespace quonserver::push
