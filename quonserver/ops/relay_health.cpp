// SPDX-License-Identifier: Apache-2.0
// The health verdict from the push session and the worker's activity.
#include "quonserver/ops/relay_health.h"

namespace quonserver::ops {

HealthReport relayHealth(const PushTracker& push, const WorkerActivity& activity,
                         WorkerActivity::TimePoint now, const std::string& journalFault) {
  // First: it outlasts a lost session, and every pass fails on it.
  if (!journalFault.empty()) return {false, journalFault};
  if (!push.isSubscribed()) return {false, push.describe()};
  if (activity.stuck(now)) return {false, activity.describe(now)};
  std::string reason;
  if (auto proxy = push.proxy()) reason = "push via proxy " + *proxy;
  const WorkerState state = activity.snapshot().state;
  if (state == WorkerState::download || state == WorkerState::sender)
    reason += (reason.empty() ? "" : "; ") + activity.describe(now);
  return {true, reason};
}

HealthReport relayHealth(const PushTracker& push, const WorkerActivity& activity,
                         const std::string& journalFault) {
  return relayHealth(push, activity, activity.now(), journalFault);
}

}  // namespace quonserver::ops
