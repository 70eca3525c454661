// SPDX-License-Identifier: Apache-2.0
// Crossing between JSON numbers and typed delays.
#include "quonserver/state/delay_value.h"

#include <cassert>
#include <cstdint>
#include <limits>

namespace quonserver {

namespace {

using nlohmann::json;

// Signed 64 bits hold it: a whole number, kept whole.
bool whole(const json& number) {
  if (number.is_number_unsigned())
    return number.get<std::uint64_t>() <=
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return number.is_number_integer();
}

}  // namespace

time::Delay delayOf(const json& number) {
  assert(number.is_number());
  if (whole(number)) return time::WholeSeconds(number.get<std::int64_t>());
  return time::Seconds(number.get<double>());
}

time::Factor factorOf(const json& number) {
  assert(number.is_number());
  if (whole(number)) return number.get<std::int64_t>();
  return number.get<double>();
}

json delayValue(const time::Delay& delay) {
  return std::visit([](auto d) { return json(d.count()); }, delay);
}

json factorValue(const time::Factor& factor) {
  return std::visit([](auto f) { return json(f); }, factor);
}

}  // namespace quonserver
