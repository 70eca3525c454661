// The relay's answer to GET /healthz: unhealthy while the push session is down or the worker
// is stuck; healthy otherwise, with the proxy the push channel goes through, if any, and what
// the worker is doing when it is in a long hand-over or download, so an operator can tell slow
// progress from a hang.
#pragma once

#include "quonserver/ops/metrics_server.h"
#include "quonserver/ops/push_tracker.h"
#include "quonserver/ops/worker_activity.h"

namespace quonserver::ops {

HealthReport relayHealth(const PushTracker& push, const WorkerActivity& activity,
                         WorkerActivity::TimePoint now);
HealthReport relayHealth(const PushTracker& push, const WorkerActivity& activity);

}  // namespace quonserver::ops
