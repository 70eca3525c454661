// SPDX-License-Identifier: Apache-2.0
// A length of time as an operator reads it on the status page and in `quonctl status`.
#pragma once

#include <string>

namespace quonserver::text {

// "2.41 s" below a minute, then "3 min 5 s", "2 h 14 min", "3 d 4 h".
std::string durationText(double seconds);

}  // namespace quonserver::text
