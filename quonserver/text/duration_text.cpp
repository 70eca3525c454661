// SPDX-License-Identifier: Apache-2.0
// A length of time as an operator reads it.
#include "quonserver/text/duration_text.h"

#include <fmt/format.h>

namespace quonserver::text {

std::string durationText(double seconds) {
  auto s = static_cast<long long>(seconds);
  if (s < 60) return fmt::format("{:.2f} s", seconds);
  if (s < 3600) return fmt::format("{} min {} s", s / 60, s % 60);
  if (s < 86400) return fmt::format("{} h {} min", s / 3600, s % 3600 / 60);
  return fmt::format("{} d {} h", s / 86400, s % 86400 / 3600);
}

}  // namespace quonserver::text
