// The one retry and pause rule: a delay that is multiplied by a factor after each failure, held
// at a ceiling, and brought back to its start value by reset(); each wait is the delay spread by
// an optional jitter. The delay is a JSON number kept as the figures make it (an integer times
// an integer stays an integer) because hosts read it as it is.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>

#include "quonserver/time/random_source.h"
#include "quonserver/time/time_source.h"

namespace quonserver::time {

// The shortest delay a factor below 1 shrinks to, in seconds: a shrinking delay must not turn
// into a retry loop without pause.
inline constexpr double kShrinkFloor = 0.5;

struct BackOffFigures {
  nlohmann::json start;    // the delay after reset(), seconds above 0
  nlohmann::json factor;   // what each failure multiplies the delay by
  nlohmann::json ceiling;  // seconds above 0
  // 0 to 1: each wait is the delay times a uniformly drawn factor in [1 - jitter, 1], so a
  // spread wait is never longer than the delay itself.
  double jitter = 0;

  // One pause that never grows.
  static BackOffFigures fixed(nlohmann::json seconds, double jitter = 0) {
    return {seconds, 1, seconds, jitter};
  }
};

// current × factor, or `ceiling` itself when the product is not below it. A product below both
// `current` and kShrinkFloor stops at kShrinkFloor, or stays at `current` when that is already
// below it. All three are JSON numbers.
nlohmann::json grownDelay(const nlohmann::json& current, const nlohmann::json& factor,
                          const nlohmann::json& ceiling);

class BackOff {
 public:
  // Told the delay each time it changes (next(), reset()); may be empty.
  using Published = std::function<void(const nlohmann::json& delay)>;

  // `initial`: the delay before the first failure (the figures' start when null). `random`
  // must outlive this; it may be null when the figures have no jitter.
  explicit BackOff(BackOffFigures figures, RandomSource* random = nullptr,
                   nlohmann::json initial = nullptr, Published published = nullptr);

  // After a failure: grows the delay, then returns how long to wait, the delay spread by the
  // jitter. So the first wait after a failure is already the grown delay.
  Seconds next();
  void reset();
  const nlohmann::json& delay() const { return delay_; }
  const BackOffFigures& figures() const { return figures_; }

 private:
  void publish() const;

  BackOffFigures figures_;
  RandomSource* random_;
  nlohmann::json delay_;
  Published published_;
};

}  // namespace quonserver::time
