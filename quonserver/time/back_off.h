// SPDX-License-Identifier: Apache-2.0
// The one retry and pause rule: a delay that is multiplied by a factor after each failure, held
// at a ceiling, and brought back to its start value by reset(); each wait is the delay spread by
// an optional jitter. A delay keeps the form the figures give it (whole seconds times a whole
// factor stay whole) because hosts show the two forms apart: 20, not 20.0.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

#include "quonserver/time/random_source.h"
#include "quonserver/time/time_source.h"

namespace quonserver::time {

using WholeSeconds = std::chrono::duration<std::int64_t>;
// A delay as the configuration wrote it: whole seconds or a fraction of them.
using Delay = std::variant<WholeSeconds, Seconds>;
// What each failure multiplies the delay by: whole or a fraction, as written.
using Factor = std::variant<std::int64_t, double>;

// How long `delay` lasts, whatever its form.
Seconds lengthOf(const Delay& delay);

// The shortest delay a factor below 1 shrinks to: a shrinking delay must not turn into a retry
// loop without pause.
inline constexpr Seconds kShrinkFloor{0.5};

struct BackOffFigures {
  Delay start;    // the delay after reset(), above 0
  Factor factor;  // what each failure multiplies the delay by
  Delay ceiling;  // above 0
  // 0 to 1: each wait is the delay times a uniformly drawn factor in [1 - jitter, 1], so a
  // spread wait is never longer than the delay itself.
  double jitter = 0;

  // One pause that never grows.
  static BackOffFigures fixed(Delay delay, double jitter = 0) {
    return {delay, std::int64_t{1}, delay, jitter};
  }
};

// current × factor, or `ceiling` itself when the product is not below it. A product below both
// `current` and kShrinkFloor stops at kShrinkFloor, or stays at `current` when that is already
// below it. Whole times whole is whole unless the product overflows.
Delay grownDelay(const Delay& current, const Factor& factor, const Delay& ceiling);

class BackOff {
 public:
  // Told the delay each time it changes (next(), reset()); may be empty.
  using Published = std::function<void(const Delay& delay)>;

  // `initial`: the delay before the first failure (the figures' start when none). `random`
  // must outlive this; it may be null when the figures have no jitter.
  explicit BackOff(BackOffFigures figures, RandomSource* random = nullptr,
                   std::optional<Delay> initial = std::nullopt, Published published = nullptr);

  // After a failure: grows the delay, then returns how long to wait, the delay spread by the
  // jitter. So the first wait after a failure is already the grown delay.
  Seconds next();
  void reset();
  const Delay& delay() const { return delay_; }
  const BackOffFigures& figures() const { return figures_; }

 private:
  void publish() const;

  BackOffFigures figures_;
  RandomSource* random_;
  Delay delay_;
  Published published_;
};

}  // namespace quonserver::time
