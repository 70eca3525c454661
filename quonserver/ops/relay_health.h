// SPDX-License-Identifier: Apache-2.0
// The relay's answer to GET /healthz: unhealthy while the delivery journal cannot record a job
// list (nothing is delivered then), the push session is down or the worker is stuck; healthy
// otherwise, with the proxy the push channel goes through, if any, and what
// the worker is doing when it is in a long hand-over or download, so an operator can tell slow
// progress from a hang.
#pragma once

#include <string>

#include "quonserver/ops/metrics_server.h"
#include "quonserver/ops/push_tracker.h"
#include "quonserver/ops/worker_activity.h"

namespace quonserver::ops {

// `journalFault`: why the delivery journal cannot record a job list, empty when it can.
HealthReport relayHealth(const PushTracker& push, const WorkerActivity& activity,
                         WorkerActivity::TimePoint now, const std::string& journalFault = {});
HealthReport relayHealth(const PushTracker& push, const WorkerActivity& activity,
                         const std::string& journalFault = {});

}  // namespace quonserver::ops
