// SPDX-License-Identifier: Apache-2.0
// Keeps the last jobs and their statuses for the status page and the per-job record.
#include "quonserver/ops/job_history.h"

#include <utility>

namespace quonserver::ops {

std::string_view toString(JobOutcome outcome) {
  switch (outcome) {
    case JobOutcome::handled:
      return "handled";
    case JobOutcome::failed:
      return "failed";
    case JobOutcome::skipped:
      return "skipped";
  }
  return "unknown";
}

JobHistory::JobHistory(const time::TimeSource& time, std::size_t capacity)
    : time_(time), capacity_(capacity == 0 ? 1 : capacity) {}

void JobHistory::started(const std::string& id) {
  std::lock_guard lock(mutex_);
  // One left without an outcome (an empty document, a stop) keeps the time it took.
  if (underWay_) jobs_.front().duration = time_.steadyNow() - startedSteady_;
  jobs_.push_front(JobRecord{.id = id, .started = time_.wallNow()});
  startedSteady_ = time_.steadyNow();
  underWay_ = true;
  while (jobs_.size() > capacity_) jobs_.pop_back();
}

void JobHistory::statusReported(std::string_view status) {
  std::lock_guard lock(mutex_);
  if (underWay_) jobs_.front().statuses.push_back({std::string(status), time_.wallNow()});
}

void JobHistory::documentBytes(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (underWay_) jobs_.front().bytes = bytes;
}

JobRecord JobHistory::finished(JobOutcome outcome, const std::string& error) {
  std::lock_guard lock(mutex_);
  if (!underWay_) {
    // A list entry skipped before it was taken up (not an object, no id).
    jobs_.push_front(JobRecord{.started = time_.wallNow()});
    startedSteady_ = time_.steadyNow();
    while (jobs_.size() > capacity_) jobs_.pop_back();
  }
  underWay_ = false;
  JobRecord& job = jobs_.front();
  job.outcome = outcome;
  job.error = error;
  job.duration = time_.steadyNow() - startedSteady_;
  return job;
}

JobRecord JobHistory::withDuration(JobRecord job) const {
  job.duration = time_.steadyNow() - startedSteady_;
  return job;
}

std::vector<JobRecord> JobHistory::recent() const {
  std::lock_guard lock(mutex_);
  std::vector<JobRecord> jobs(jobs_.begin(), jobs_.end());
  if (underWay_) jobs.front() = withDuration(std::move(jobs.front()));
  return jobs;
}

std::optional<JobRecord> JobHistory::current() const {
  std::lock_guard lock(mutex_);
  if (!underWay_) return std::nullopt;
  return withDuration(jobs_.front());
}

}  // namespace quonserver::ops
