// SPDX-License-Identifier: Apache-2.0
// The last WARNING, ERROR and CRITICAL records, kept for the status page: a handler on the root
// logger, beside those the logging section configures. Records arrive on any thread; reading is
// thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "quonserver/logging/logger.h"
#include "quonserver/time/time_source.h"

namespace quonserver::ops {

struct RecentRecord {
  time::WallTime at = {};
  std::string level = {};    // "WARNING", "ERROR", "CRITICAL"
  std::string logger = {};   // the logger's name, "root" for the root logger
  std::string message = {};  // as the record's message reads, bounded and escaped for one line
};

class RecentRecords : public logging::Handler {
 public:
  explicit RecentRecords(std::size_t capacity = 20);

  // Newest first.
  std::vector<RecentRecord> recent() const;

 protected:
  void emit(const logging::LogRecord& record) override;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<RecentRecord> records_;
};

}  // namespace quonserver::ops
