// SPDX-License-Identifier: Apache-2.0
// The job worker: drains the service's job list, reports each job's progress, hands the
// documents to the sender, and sleeps on quonEvent when there is nothing to do (at most for the
// fallback poll's interval, when one is set).
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>

#include "quonserver/base/relay_observer.h"
#include "quonserver/service/requester.h"
#include "quonserver/state/module_state.h"
#include "quonserver/worker/worker_dependencies.h"

namespace quonserver {

// Seconds allowed for the job list, for each document and for each status update (the
// client's default).
inline constexpr double kJobListTimeout = 100;
inline constexpr double kDocumentTimeout = 100;
inline constexpr double kStatusUpdateTimeout = 10;
// Keeps a failing service or sender from being hammered in a tight loop.
inline constexpr std::chrono::seconds kPauseAfterFailure{10};

// Runs until `stop` is requested: the wait for an event and the pause after a failure end at
// once, a download under way is abandoned, a pass ends before its next job, and another request
// or a hand-over under way is finished first. `cut` ends what is left of that: once it is
// asked, every request under way (within about a second) and every pause between its tries
// end, so the worker returns unless it is inside a call of the sender, which nothing can
// interrupt. Failures of a pass or a job are logged and the worker goes on; it also returns
// after a failure to create the sender, once it has asked the relay to stop. Exceptions that
// are not std::exception are let through untouched. Makes the sender from the "port" of
// `deps.settings`, reads the wake flag from `state`, logs to its logger, and tells `observer`
// what it does.
void QuonThread(ModuleState& state, service::Requester& requester, const WorkerDependencies& deps,
                RelayObserver& observer = noObserver(), std::stop_token stop = {},
                std::stop_token cut = {});

// The body of the worker thread: names the thread for the logs and runs QuonThread. Anything
// that still escapes is logged as CRITICAL and stops the relay with status 1, so the worker
// never dies unnoticed.
void runWorkerThread(ModuleState& state, service::Requester& requester,
                     const WorkerDependencies& deps, RelayObserver& observer = noObserver(),
                     std::stop_token stop = {}, std::stop_token cut = {});

// The worker's thread, named "Thread-1" in the logs. Its owner asks it to stop and joins it;
// everything passed to startQuonThread must outlive it.
class WorkerThread {
 public:
  WorkerThread(ModuleState& state, service::Requester& requester, WorkerDependencies deps,
               RelayObserver& observer);
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  // Asks the worker to stop and joins it.
  ~WorkerThread();

  // Asks the worker to stop and joins it when it returns within `grace`; true once joined.
  // False leaves it inside a step that finishes first (a request, a hand-over): cut() ends it.
  bool stop(std::chrono::milliseconds grace);
  // The stop's bound has passed: asks the worker to stop and cuts every request it has under
  // way, then joins it when it returns within `within`; true once joined. False leaves it inside
  // a call of the sender: the owner must then end the process without destroying this or
  // anything the worker uses.
  bool cut(std::chrono::milliseconds within);

 private:
  bool joinWithin(std::chrono::milliseconds within);

  std::stop_source stop_;
  std::stop_source cut_;
  std::future<void> returned_;
  std::thread thread_;
};

// Starts the worker on a thread of its own.
std::unique_ptr<WorkerThread> startQuonThread(ModuleState& state, service::Requester& requester,
                                              WorkerDependencies deps, RelayObserver& observer);

}  // namespace quonserver
