// SPDX-License-Identifier: Apache-2.0
// Back-off arithmetic on delays that keep their form, and the spread.
#include "quonserver/time/back_off.h"

#include <cassert>

namespace quonserver::time {

namespace {

double valueOf(const Factor& factor) {
  return std::visit([](auto f) { return static_cast<double>(f); }, factor);
}

// Only whole seconds times a whole factor stay whole: 10 s × 2 gives WholeSeconds 20, while 10 s ×
// 1.5 gives 15.0 s.
Delay multiply(const Delay& delay, const Factor& factor) {
  const auto* whole = std::get_if<WholeSeconds>(&delay);
  const auto* wholeFactor = std::get_if<std::int64_t>(&factor);
  if (whole != nullptr && wholeFactor != nullptr) {
    std::int64_t product;
    // On int64 overflow the product falls through to the double arithmetic below.
    if (!__builtin_mul_overflow(whole->count(), *wholeFactor, &product))
      return WholeSeconds(product);
  }
  return lengthOf(delay) * valueOf(factor);
}

// Two whole delays compare as integers, with no double rounding; mixed forms compare as seconds.
bool less(const Delay& a, const Delay& b) {
  const auto* wholeA = std::get_if<WholeSeconds>(&a);
  const auto* wholeB = std::get_if<WholeSeconds>(&b);
  if (wholeA != nullptr && wholeB != nullptr) return *wholeA < *wholeB;
  return lengthOf(a) < lengthOf(b);
}

}  // namespace

Seconds lengthOf(const Delay& delay) {
  return std::visit([](auto d) { return Seconds(d); }, delay);
}

Delay grownDelay(const Delay& current, const Factor& factor, const Delay& ceiling) {
  Delay candidate = multiply(current, factor);
  // current 1 s × 0.25 gives 0.25 s, below both, so 0.5 s; current 0.3 s gives 0.075 s and stays
  // 0.3 s.
  if (less(candidate, current) && less(candidate, kShrinkFloor))
    candidate = less(current, kShrinkFloor) ? current : Delay(kShrinkFloor);
  // The ceiling itself is returned, so it keeps its own form.
  return less(candidate, ceiling) ? candidate : ceiling;
}

BackOff::BackOff(BackOffFigures figures, RandomSource* random, std::optional<Delay> initial,
                 Published published)
    : figures_(std::move(figures)),
      random_(random),
      delay_(initial.value_or(figures_.start)),
      published_(std::move(published)) {
  assert(figures_.jitter >= 0 && figures_.jitter <= 1);
  assert(figures_.jitter == 0 || random_ != nullptr);
}

Seconds BackOff::next() {
  delay_ = grownDelay(delay_, figures_.factor, figures_.ceiling);
  publish();
  const Seconds length = lengthOf(delay_);
  if (figures_.jitter == 0) return length;
  // A 20 s delay with jitter 0.2 and a draw of 0.5 waits 20 × (1 − 0.1) = 18 s.
  return length * (1 - figures_.jitter * random_->uniform());
}

void BackOff::reset() {
  delay_ = figures_.start;
  publish();
}

void BackOff::publish() const {
  if (published_) published_(delay_);
}

}  // namespace quonserver::time
