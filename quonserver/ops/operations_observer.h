// SPDX-License-Identifier: Apache-2.0
// Operations' one observer of the relay: what the service client, the worker and the push
// channel report goes into the worker's activity record (for the watchdog and the health
// check), the metrics, the push session's state, the status line's last error and the last jobs,
// with one INFO record per job as it ends.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quonserver/base/relay_observer.h"
#include "quonserver/logging/logger_slot.h"
#include "quonserver/ops/held_back_jobs.h"
#include "quonserver/ops/job_history.h"
#include "quonserver/ops/metrics.h"
#include "quonserver/ops/push_tracker.h"
#include "quonserver/ops/worker_activity.h"

namespace quonserver::ops {

class OperationsObserver : public RelayObserver {
 public:
  // Hand-overs are timed, and passes stamped, on the activity record's time source.
  // Each job's end is recorded at INFO on `audit`, when given.
  OperationsObserver(WorkerActivity& activity, Metrics& metrics, PushTracker& push,
                     const logging::LoggerSlot* audit = nullptr)
      : activity_(activity),
        metrics_(metrics),
        push_(push),
        audit_(audit),
        jobs_(activity.timeSource()) {}

  void serviceAttempt(std::string_view requested, bool tokenRequest, int status) override;
  void bytesReceived(std::uint64_t soFar) override;

  void requestBegins(Seconds timeout) override;
  void downloadBegins(Seconds timeout) override;
  void senderCallBegins(std::string_view jobId) override;
  void documentAccepted(std::uint64_t bytes) override;
  void waiting() override { activity_.waiting(); }
  void paused(Seconds length) override;
  void busy() override { activity_.busy(); }
  void jobStarted(const std::string& id) override;
  void jobFinished(JobOutcome outcome, const std::string& error) override;
  void jobStatusReported(std::string_view status) override { jobs_.statusReported(status); }
  void passCompleted() override;
  void journalFailed(const std::string& what) override;
  void listingRecorded() override;
  void heldBack(const std::vector<std::string>& jobIds) override;

  void pushSubscribed() override { push_.subscribed(); }
  void pushLost(const std::string& reason) override { push_.lost(reason); }
  void pushEvent() override { push_.eventReceived(); }
  void pushReconnectIn(Seconds delay) override { push_.reconnectIn(delay); }

  // The last failed service attempt, "<resource>: <status>" ("no reply" when none came);
  // empty until one fails. Any thread.
  std::string lastError() const;
  // Why the delivery journal cannot record a job list, as the worker last found it; empty once
  // it recorded one again (and before any failed). Any thread.
  std::string journalFault() const;
  // The jobs held back, as the worker last read them from the journal.
  const HeldBackJobs& heldBackJobs() const { return heldBack_; }
  // The last jobs, newest first. Any thread.
  const JobHistory& jobs() const { return jobs_; }

 private:
  WorkerActivity& activity_;
  Metrics& metrics_;
  PushTracker& push_;
  const logging::LoggerSlot* audit_;
  JobHistory jobs_;
  // When the current call of the sender began. Worker thread only.
  WorkerActivity::TimePoint senderCallStarted_{};
  mutable std::mutex lastErrorMutex_;
  std::string lastError_;
  std::string journalFault_;  // under lastErrorMutex_
  HeldBackJobs heldBack_;
  // When the current download began, while one runs. Worker thread only.
  std::optional<WorkerActivity::TimePoint> downloadStarted_;
};

}  // namespace quonserver::ops
