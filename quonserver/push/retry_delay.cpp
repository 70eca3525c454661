// Back-off arithmetic.
#include "quonserver/push/retry_delay.h"

#include <cassert>
#include <cstdint>

namespace quonserver::push {

namespace {

using nlohmann::json;

// Two integers multiply exactly unless the int64 product overflows; then both are taken as
// doubles. For example, 3 × 2 gives the integer 6, while 3 × 1.5 gives 4.5.
json multiply(const json& a, const json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    std::int64_t product;
    if (!__builtin_mul_overflow(a.get<std::int64_t>(), b.get<std::int64_t>(), &product))
      return product;
  }
  return a.get<double>() * b.get<double>();
}

bool less(const json& a, const json& b) {
  if (a.is_number_integer() && b.is_number_integer())
    return a.get<std::int64_t>() < b.get<std::int64_t>();
  return a.get<double>() < b.get<double>();
}

}  // namespace

// With current 0.8 and factor 0.5 the product is 0.4, which is below 0.5, so 0.5 is returned. With
// current 0.3 the delay stays 0.3. The ceiling caps whatever results.
json nextRetryDelay(const json& current, const json& factor, const json& ceiling) {
  assert(current.is_number() && factor.is_number() && ceiling.is_number());
  json candidate = multiply(current, factor);
  if (less(candidate, current) && less(candidate, kShrinkFloor))
    candidate = less(current, kShrinkFloor) ? current : json(kShrinkFloor);
  return less(candidate, ceiling) ? candidate : ceiling;
}

}  // namespace quonserver::push
