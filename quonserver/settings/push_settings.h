// SPDX-License-Identifier: Apache-2.0
// What the push channel is given: the figures of its reconnect back-off.
#pragma once

#include "quonserver/time/back_off.h"

namespace quonserver::settings {

// Each figure keeps the form the file wrote it in, so that the reconnect delay shown to
// operators keeps it too: whole seconds stay whole, fractions stay fractions.
struct PushSettings {
  // Above 0: the delay after each authentication of the session.
  time::Delay retryDelayStart;
  // What the delay is multiplied by after each failed or lost connection.
  time::Factor retryDelayFactor;
  // Above 0: the ceiling of the delay.
  time::Delay retryDelayMax;
  // 0 to 1: how much shorter than the delay each wait before a reconnect may be drawn.
  double retryDelayJitter = 0;
};

}  // namespace quonserver::settings
