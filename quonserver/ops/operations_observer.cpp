// SPDX-License-Identifier: Apache-2.0
// Turns what the relay's parts report into the activity record, metrics and push state.
#include "quonserver/ops/operations_observer.h"

#include <chrono>
#include <utility>

#include "quonserver/logging/logger.h"

namespace quonserver::ops {

namespace {

WorkerActivity::Duration asDuration(RelayObserver::Seconds seconds) {
  return std::chrono::duration_cast<WorkerActivity::Duration>(seconds);
}

// One line per job in a fixed shape, as a web server's access log has it:
// "Job 7: handled, 163840 bytes, 2.41 s" and, for a failure, ": <why>" after it.
void auditJob(logging::Logger& logger, const JobRecord& job) {
  const std::string size =
      job.bytes ? std::to_string(*job.bytes) + " bytes" : std::string("no document");
  const double seconds = std::chrono::duration<double>(job.duration).count();
  const std::string outcome(toString(job.outcome.value_or(JobOutcome::failed)));
  const std::string id = job.id.empty() ? std::string("(no id)") : job.id;
  if (job.error.empty()) {
    logger.info("Job %s: %s, %s, %.2f s", id, outcome, size, seconds);
  } else {
    logger.info("Job %s: %s, %s, %.2f s: %s", id, outcome, size, seconds, job.error);
  }
}

}  // namespace

// Every attempt is progress for the watchdog and one counted request.
void OperationsObserver::serviceAttempt(std::string_view requested, bool tokenRequest, int status) {
  activity_.progress();
  const RequestPath resource = tokenRequest ? RequestPath::auth : requestPathTemplate(requested);
  metrics_.httpRequest(resource, status);
  // A document arrived whole: its download is timed from the first try.
  if (resource == RequestPath::document && status == 200 && downloadStarted_)
    metrics_.documentDownloaded(activity_.now() - *std::exchange(downloadStarted_, std::nullopt));
  if (resource == RequestPath::auth && status == 200) metrics_.tokenRefreshed();
  if (status != 200) {
    std::string error = std::string(toString(resource)) + ": " +
                        (status == 0 ? std::string("no reply") : std::to_string(status));
    std::lock_guard lock(lastErrorMutex_);
    lastError_ = std::move(error);
  }
}

// A download's bytes are the job's size until the sender says how many it took.
void OperationsObserver::bytesReceived(std::uint64_t soFar) {
  activity_.received(soFar);
  if (activity_.snapshot().state == WorkerState::download) jobs_.documentBytes(soFar);
}

void OperationsObserver::jobStarted(const std::string& id) {
  activity_.jobStarted(id);
  jobs_.started(id);
}

void OperationsObserver::requestBegins(Seconds timeout) {
  activity_.request(asDuration(timeout));
}

// Each try and each arriving piece of the body is progress: the service client reports both.
void OperationsObserver::downloadBegins(Seconds timeout) {
  activity_.download(asDuration(timeout));
  downloadStarted_ = activity_.now();
}

// However long the sender takes, the worker is not stuck: the plug-in bounds its own waits on
// the device, and a slow printer or a large document legitimately takes minutes.
void OperationsObserver::senderCallBegins(std::string_view jobId) {
  activity_.inSenderCall(std::string(jobId));
  senderCallStarted_ = activity_.now();
}

void OperationsObserver::documentAccepted(std::uint64_t bytes) {
  jobs_.documentBytes(bytes);
  metrics_.documentHandedOver(bytes, activity_.now() - senderCallStarted_);
}

void OperationsObserver::paused(Seconds length) {
  activity_.pause(asDuration(length));
}

void OperationsObserver::jobFinished(JobOutcome outcome, const std::string& error) {
  const JobRecord job = jobs_.finished(outcome, error);
  if (audit_) {
    try {
      auditJob(**audit_, job);
    } catch (...) {
      // A record that cannot be written costs the record, never the job.
    }
  }
  switch (outcome) {
    case JobOutcome::handled:
      return metrics_.jobHandled();
    case JobOutcome::failed:
      return metrics_.jobFailed();
    case JobOutcome::skipped:
      return metrics_.jobSkipped();
  }
}

void OperationsObserver::passCompleted() {
  metrics_.passCompleted(activity_.timeSource().wallNow());
}

void OperationsObserver::journalFailed(const std::string& what) {
  std::lock_guard lock(lastErrorMutex_);
  journalFault_ = what;
}

void OperationsObserver::heldBack(const std::vector<std::string>& jobIds) {
  heldBack_.set(jobIds);
  metrics_.jobsHeldBack(jobIds.size());
}

void OperationsObserver::listingRecorded() {
  std::lock_guard lock(lastErrorMutex_);
  journalFault_.clear();
}

std::string OperationsObserver::journalFault() const {
  std::lock_guard lock(lastErrorMutex_);
  return journalFault_;
}

std::string OperationsObserver::lastError() const {
  std::lock_guard lock(lastErrorMutex_);
  return lastError_;
}

}  // namespace quonserver::ops
