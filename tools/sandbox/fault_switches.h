// SPDX-License-Identifier: Apache-2.0
// The live set of fault switches, shared by the REST service and the broker, and its
// JSON form for the admin port ("replyDelayMs", "stall", ...).
#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <random>

#include "tools/sandbox/sandbox.h"

namespace quonserver::sandbox {

class FaultSwitches {
 public:
  Faults get() const;
  void set(const Faults& faults);
  // One draw against a rate in [0, 1].
  bool roll(double rate);
  // Consumes one of the pending "unauthorizedCount" replies, if any.
  bool takeUnauthorized();

 private:
  mutable std::mutex mutex_;
  Faults faults_;
  std::mt19937_64 random_{std::random_device{}()};
};

nlohmann::json toJson(const Faults& faults);
// `patch` names only the switches to change; throws std::invalid_argument naming an unknown
// key or a value of the wrong type.
Faults applyJson(Faults base, const nlohmann::json& patch);

}  // namespace quonserver::sandbox
