// SPDX-License-Identifier: Apache-2.0
// Where the back-off's spread draws its numbers: behind a seam so that tests choose them.
#pragma once

#include <mutex>
#include <random>

namespace quonserver::time {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A number in [0, 1).
  virtual double uniform() = 0;
};

// Seeded from the system once; safe from any thread.
class SystemRandom final : public RandomSource {
 public:
  SystemRandom();
  double uniform() override;

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_;
};

}  // namespace quonserver::time
