// What the push channel is given: the figures of its reconnect back-off.
#pragma once

#include <nlohmann/json.hpp>

namespace quonserver::settings {

// Each figure is a JSON number as the file wrote it, so that the reconnect delay shown to
// operators keeps its form: integers stay integers, fractions stay fractions.
struct PushSettings {
  // Seconds, above 0: the delay after each authentication of the session.
  nlohmann::json retryDelayStart;
  // What the delay is multiplied by after each failed or lost connection.
  nlohmann::json retryDelayFactor;
  // Seconds, above 0: the ceiling of the delay.
  nlohmann::json retryDelayMax;
  // 0 to 1: how much shorter than the delay each wait before a reconnect may be drawn.
  double retryDelayJitter = 0;
};

}  // namespace quonserver::settings
