// SPDX-License-Identifier: Apache-2.0
// The last jobs the worker took up, newest first, with each status it reported and how each
// ended: what the status page lists and what the per-job INFO record says. Written by the
// worker, read from the reactor thread; every member is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quonserver/base/relay_observer.h"
#include "quonserver/time/time_source.h"

namespace quonserver::ops {

struct JobStatusStamp {
  std::string status = {};  // as sent to the service: "Downloading QUON", "Done QUON" ...
  time::WallTime at = {};
};

struct JobRecord {
  std::string id = {};  // as the worker's records show it; empty for a list entry without one
  time::WallTime started = {};
  std::vector<JobStatusStamp> statuses = {};
  // The document's bytes: those the sender accepted, else those downloaded; none before any.
  std::optional<std::uint64_t> bytes = {};
  std::optional<JobOutcome> outcome = {};  // none while under way
  time::Duration duration{};               // so far while under way
  std::string error = {};                  // the failure or skip, as logged
};

std::string_view toString(JobOutcome outcome);

class JobHistory {
 public:
  // Stamps and durations come from `time`, which must outlive this.
  explicit JobHistory(const time::TimeSource& time, std::size_t capacity = 100);

  void started(const std::string& id);
  void statusReported(std::string_view status);
  // Bytes of the current job's document downloaded so far, or accepted by the sender.
  void documentBytes(std::uint64_t bytes);
  // Ends the current job (or, for an entry skipped before it was taken up, one without an id)
  // and returns it as recorded.
  JobRecord finished(JobOutcome outcome, const std::string& error);

  // Newest first, the one under way (if any) included with its duration so far.
  std::vector<JobRecord> recent() const;
  // The job taken up and not yet ended.
  std::optional<JobRecord> current() const;

 private:
  JobRecord withDuration(JobRecord job) const;

  const time::TimeSource& time_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<JobRecord> jobs_;  // newest first
  bool underWay_ = false;       // jobs_.front() has not ended
  time::SteadyTime startedSteady_{};
};

}  // namespace quonserver::ops
