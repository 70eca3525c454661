// SPDX-License-Identifier: Apache-2.0
// Delays as hosts, operators and the configuration file see them: JSON numbers, whole seconds
// as integers (10) and fractions as floats (10.0). Below this edge they are typed durations.
#pragma once

#include <nlohmann/json.hpp>

#include "quonserver/time/back_off.h"

namespace quonserver {

// A JSON number as a delay or a factor, keeping its form: an integer stays whole, a float stays
// a fraction; an integer beyond 64 bits signed is taken as a fraction of the same value.
time::Delay delayOf(const nlohmann::json& number);
time::Factor factorOf(const nlohmann::json& number);

// The delay or factor as the JSON number it was read from: whole as an integer.
nlohmann::json delayValue(const time::Delay& delay);
nlohmann::json factorValue(const time::Factor& factor);

}  // namespace quonserver
