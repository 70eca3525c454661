// SPDX-License-Identifier: Apache-2.0
// The jobs the delivery journal holds back, as the worker last read them, for operators:
// /healthz is unhealthy while one waits, naming it and the command that releases it, and the
// metrics count them. Set on the worker thread, read on the reactor's.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "quonserver/ops/metrics_server.h"

namespace quonserver::ops {

// How many held-back jobs /healthz names; the rest are counted.
inline constexpr std::size_t kHeldBackNamed = 5;

// A job id as the journal keeps it (JSON text) written as an operator types it to quonctl: a
// string unquoted, anything else as its JSON text; quoted for the shell where it has to be.
std::string releaseArgument(const std::string& jobIdJson);

class HeldBackJobs {
 public:
  // Ids as JSON text, oldest first.
  void set(std::vector<std::string> jobIds);
  std::vector<std::string> get() const;

  // "job job-4 held back; release it with: quonctl release job-4"; empty while none is.
  std::string describe() const;
  // A held-back job makes the relay unhealthy, after whatever else already does.
  HealthReport fold(HealthReport relay) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> jobIds_;
};

}  // namespace quonserver::ops
