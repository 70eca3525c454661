// SPDX-License-Identifier: Apache-2.0
// Job bookkeeping; ids are short and sequential so logs stay readable.
#include "tools/sandbox/job_store.h"

#include <algorithm>

namespace quonserver::sandbox {

// Ids follow a counter that starts at 1, so the first job is "job-1" and the next "job-2". The
// document is kept behind a shared pointer to const, so document() can hand it out without copying
// the text under the lock.
std::string JobStore::add(std::string document) {
  std::lock_guard lock(mutex_);
  Job job;
  job.id = "job-" + std::to_string(nextNumber_++);
  job.document = std::make_shared<const std::string>(std::move(document));
  jobs_.push_back(std::move(job));
  // The id is read back from the stored element because `job` has been moved from.
  return jobs_.back().id;
}

// Jobs keep insertion order. A job is pending until a status equal to kDoneStatus has been
// recorded for it.
std::vector<std::string> JobStore::pendingIds() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& job : jobs_)
    if (!job.done) ids.push_back(job.id);
  return ids;
}

std::shared_ptr<const std::string> JobStore::document(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.id == id; });
  return it == jobs_.end() ? nullptr : it->document;
}

bool JobStore::recordStatus(const std::string& id, std::string status,
                            std::chrono::system_clock::time_point time) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.id == id; });
  if (it == jobs_.end()) return false;
  // Only the exact kDoneStatus text sets `done`, and nothing clears it again. Every status,
  // including later ones, is still appended to the history.
  if (status == kDoneStatus) it->done = true;
  it->history.push_back({std::move(status), time});
  return true;
}

std::vector<JobInfo> JobStore::all() const {
  std::lock_guard lock(mutex_);
  std::vector<JobInfo> out;
  // Only the document's size is reported, not its bytes. The href stays empty for the caller to
  // fill.
  for (const auto& job : jobs_) out.push_back({job.id, "", job.document->size(), job.history});
  return out;
}

}  // namespace quonserver::sandbox
