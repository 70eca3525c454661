// SPDX-License-Identifier: Apache-2.0
// Access tokens handed out by the token endpoint, each valid until its expiry instant.
#pragma once

#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace quonserver::sandbox {

class TokenIssuer {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  // A fresh random token valid while now < issued + lifetime.
  std::string issue(TimePoint now, double lifetimeSeconds);
  bool valid(const std::string& token, TimePoint now) const;
  // Every token issued and not yet forgotten, for tests that look for a leaked one.
  std::vector<std::string> issued() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, TimePoint> expiry_;
  std::mt19937_64 random_{std::random_device{}()};
};

}  // namespace quonserver::sandbox
