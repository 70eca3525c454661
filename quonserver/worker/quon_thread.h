// The job worker: drains the service's job list, reports each job's progress, hands the
// documents to the sender, and sleeps on quonEvent when there is nothing to do (at most for the
// fallback poll's interval, when one is set).
#pragma once

#include <chrono>

#include "quonserver/module_state.h"
#include "quonserver/service/requester.h"
#include "quonserver/worker/worker_dependencies.h"

namespace quonserver {

// Seconds allowed for the job list and for each document; status updates use the client default.
inline constexpr double kJobListTimeout = 100;
inline constexpr double kDocumentTimeout = 100;
// Keeps a failing service or sender from being hammered in a tight loop.
inline constexpr std::chrono::seconds kPauseAfterFailure{10};

// Runs until the process ends. Failures of a pass or a job are logged and the worker goes on;
// it returns only after a failure to create the sender, once it has asked the relay to stop.
// Exceptions that are not std::exception are let through untouched.
// Makes the sender from the "port" of `deps.settings`; reads the wake flag from `state`, and logs
// to its logger.
void QuonThread(ModuleState& state, service::Requester& requester, const WorkerDependencies& deps);

// The body of the worker thread: names the thread for the logs and runs QuonThread. Anything
// that still escapes is logged as CRITICAL and stops the relay with status 1, so the worker
// never dies unnoticed.
void runWorkerThread(ModuleState& state, service::Requester& requester,
                     const WorkerDependencies& deps);

// Starts runWorkerThread on a detached thread named "Thread-1" in the logs. The state and the
// requester must outlive the process's use of them: the thread is never joined.
void startQuonThread(ModuleState& state, service::Requester& requester, WorkerDependencies deps);

}  // namespace quonserver
