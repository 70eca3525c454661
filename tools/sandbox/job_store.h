// SPDX-License-Identifier: Apache-2.0
// Jobs queued for the relay: their documents and the status history reported for each.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/sandbox/sandbox.h"

namespace quonserver::sandbox {

// The status after which a job leaves the pending list.
inline constexpr std::string_view kDoneStatus = "Done QUON";

class JobStore {
 public:
  std::string add(std::string document);  // returns the new job's id
  std::vector<std::string> pendingIds() const;
  std::shared_ptr<const std::string> document(const std::string& id) const;  // null if unknown
  bool recordStatus(const std::string& id, std::string status,
                    std::chrono::system_clock::time_point time);  // false if unknown
  // Every job ever added, with "href" left for the caller to fill.
  std::vector<JobInfo> all() const;

 private:
  struct Job {
    std::string id;
    std::shared_ptr<const std::string> document;
    std::vector<StatusEntry> history;
    bool done = false;
  };
  mutable std::mutex mutex_;
  std::vector<Job> jobs_;
  unsigned nextNumber_ = 1;
};

}  // namespace quonserver::sandbox
