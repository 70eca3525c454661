// Back-off arithmetic on JSON numbers, and the spread.
#include "quonserver/time/back_off.h"

#include <cassert>
#include <cstdint>

namespace quonserver::time {

namespace {

using nlohmann::json;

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

json grownDelay(const json& current, const json& factor, const json& ceiling) {
  assert(current.is_number() && factor.is_number() && ceiling.is_number());
  json candidate = multiply(current, factor);
  if (less(candidate, current) && less(candidate, kShrinkFloor))
    candidate = less(current, kShrinkFloor) ? current : json(kShrinkFloor);
  return less(candidate, ceiling) ? candidate : ceiling;
}

BackOff::BackOff(BackOffFigures figures, RandomSource* random, json initial, Published published)
    : figures_(std::move(figures)),
      random_(random),
      delay_(initial.is_null() ? figures_.start : std::move(initial)),
      published_(std::move(published)) {
  assert(figures_.jitter >= 0 && figures_.jitter <= 1);
  assert(figures_.jitter == 0 || random_ != nullptr);
}

Seconds BackOff::next() {
  delay_ = grownDelay(delay_, figures_.factor, figures_.ceiling);
  publish();
  const double seconds = delay_.get<double>();
  if (figures_.jitter == 0) return Seconds(seconds);
  return Seconds(seconds * (1 - figures_.jitter * random_->uniform()));
}

void BackOff::reset() {
  delay_ = figures_.start;
  publish();
}

void BackOff::publish() const {
  if (published_) published_(delay_);
}

}  // namespace quonserver::time
