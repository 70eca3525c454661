// SPDX-License-Identifier: Apache-2.0
// Keeps the last records worth an operator's look.
#include "quonserver/ops/recent_records.h"

#include "quonserver/text/outside_text.h"

namespace quonserver::ops {

namespace {

// A record on the page is one line; its exception text would be a page of its own.
constexpr std::size_t kMessageLimit = 1024;

}  // namespace

RecentRecords::RecentRecords(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
  setLevel(logging::WARNING);
}

std::vector<RecentRecord> RecentRecords::recent() const {
  std::lock_guard lock(mutex_);
  return {records_.begin(), records_.end()};
}

void RecentRecords::emit(const logging::LogRecord& record) {
  RecentRecord kept{.at = record.created,
                    .level = logging::levelName(record.levelno),
                    .logger = record.name,
                    .message = text::outsideText(record.msg, kMessageLimit)};
  std::lock_guard lock(mutex_);
  records_.push_front(std::move(kept));
  while (records_.size() > capacity_) records_.pop_back();
}

}  // namespace quonserver::ops
