// Turns what the relay's parts report into the activity record, metrics and push state.
#include "quonserver/ops/operations_observer.h"

#include <chrono>

namespace quonserver::ops {

namespace {

WorkerActivity::Duration asDuration(RelayObserver::Seconds seconds) {
  return std::chrono::duration_cast<WorkerActivity::Duration>(seconds);
}

}  // namespace

// Every attempt is progress for the watchdog and one counted request.
void OperationsObserver::serviceAttempt(std::string_view requested, bool tokenRequest, int status) {
  activity_.progress();
  const RequestPath resource = tokenRequest ? RequestPath::auth : requestPathTemplate(requested);
  metrics_.httpRequest(resource, status);
  if (resource == RequestPath::auth && status == 200) metrics_.tokenRefreshed();
  if (status != 200) {
    std::string error = std::string(toString(resource)) + ": " +
                        (status == 0 ? std::string("no reply") : std::to_string(status));
    std::lock_guard lock(lastErrorMutex_);
    lastError_ = std::move(error);
  }
}

void OperationsObserver::requestBegins(Seconds timeout) {
  activity_.request(asDuration(timeout));
}

// Each try and each arriving piece of the body is progress: the service client reports both.
void OperationsObserver::downloadBegins(Seconds timeout) {
  activity_.download(asDuration(timeout));
}

// However long the sender takes, the worker is not stuck: the plug-in bounds its own waits on
// the device, and a slow printer or a large document legitimately takes minutes.
void OperationsObserver::senderCallBegins(std::string_view jobId) {
  activity_.inSenderCall(std::string(jobId));
  senderCallStarted_ = activity_.now();
}

void OperationsObserver::documentAccepted(std::uint64_t bytes) {
  metrics_.documentHandedOver(bytes, activity_.now() - senderCallStarted_);
}

void OperationsObserver::paused(Seconds length) {
  activity_.pause(asDuration(length));
}

void OperationsObserver::jobFinished(JobOutcome outcome) {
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
