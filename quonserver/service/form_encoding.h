// SPDX-License-Identifier: Apache-2.0
// Query strings and form bodies encoded as the original client's HTTP library encoded them.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "quonserver/service/requester.h"

namespace quonserver::service {

// name=value pairs joined with '&': '+' for spaces, everything but A-Z a-z 0-9 _ . - encoded as
// UTF-8 %XX, values other than strings as Python's str() prints them; a null value drops the
// pair, an array repeats the name for each non-null element.
// Throws std::invalid_argument (naming the parameter) for nested arrays and objects.
std::string encodeForm(const Params& params);

}  // namespace quonserver::service
