// SPDX-License-Identifier: Apache-2.0
// The time records are stamped with, and when logging started.
#include "quonserver/python27/log_record.h"

#include <atomic>

#include "quonserver/time/system_time.h"

namespace quonserver::logging {

namespace {

std::atomic<const time::TimeSource*> clockOverride{nullptr};
const auto processStart = time::SystemTime().wallNow();

}  // namespace

void setRecordClock(const time::TimeSource* time) {
  clockOverride.store(time);
}

std::chrono::system_clock::time_point recordTime() {
  static const time::SystemTime systemTime;
  const time::TimeSource* t = clockOverride.load();
  return t != nullptr ? t->wallNow() : systemTime.wallNow();
}

std::chrono::system_clock::time_point startTime() {
  return processStart;
}

}  // namespace quonserver::logging
