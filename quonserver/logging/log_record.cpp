// The clock records are stamped with, and when logging started.
#include "quonserver/logging/log_record.h"

#include <atomic>

namespace quonserver::logging {

namespace {

std::atomic<const RecordClock*> clockOverride{nullptr};
const auto processStart = std::chrono::system_clock::now();

}  // namespace

void setRecordClock(const RecordClock* clock) {
  clockOverride.store(clock);
}

std::chrono::system_clock::time_point recordTime() {
  const RecordClock* c = clockOverride.load();
  return c != nullptr ? c->now() : std::chrono::system_clock::now();
}

std::chrono::system_clock::time_point startTime() {
  return processStart;
}

}  // namespace quonserver::logging
