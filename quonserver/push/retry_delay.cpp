// Back-off arithmetic.
#include "quonserver/push/retry_delay.h"

#include <stdexcept>

namespace quonserver::push {

namespace {

using nlohmann::json;

// Booleans are not numbers here: a true "retryDelayFactor" is a mistake, not a 1.
bool isNumber(const json& v) {
  return v.is_number();
}

std::string describe(const json& v) {
  return std::string(v.type_name()) + " " + v.dump();
}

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

json nextRetryDelay(const json& current, const json& factor, const json& ceiling) {
  if (!isNumber(current))
    throw std::invalid_argument("retryDelay is not a number: " + describe(current));
  if (!isNumber(factor))
    throw std::invalid_argument("configuration key \"retryDelayFactor\" is not a number: " +
                                describe(factor));
  json candidate = multiply(current, factor);
  if (less(candidate, current) && less(candidate, kShrinkFloor))
    candidate = less(current, kShrinkFloor) ? current : json(kShrinkFloor);
  if (!isNumber(ceiling))
    throw std::invalid_argument("configuration key \"retryDelayMax\" is not a number: " +
                                describe(ceiling));
  return less(candidate, ceiling) ? candidate : ceiling;
}

}  // namespace quonserver::push
