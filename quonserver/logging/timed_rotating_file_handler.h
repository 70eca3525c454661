// SPDX-License-Identifier: Apache-2.0
// logging.handlers.TimedRotatingFileHandler: rolls over by time to file.<date suffix>,
// keeping backupCount old files. The clock is injectable.
#pragma once

#include <ctime>
#include <vector>

#include "quonserver/logging/file_handler.h"

namespace quonserver::logging {

class TimedRotatingFileHandler : public FileHandler {
 public:
  // Throws std::runtime_error with Python's message for an invalid when. clock nullptr: the
  // clock records are stamped with.
  TimedRotatingFileHandler(const std::string& filename, const std::string& when = "h",
                           long long interval = 1, int backupCount = 0,
                           std::optional<std::string> encoding = std::nullopt, bool delay = false,
                           bool utc = false, const time::TimeSource* clock = nullptr);

  std::time_t rolloverAt() const { return rolloverAt_; }
  // The rotated files that the next clean-up would delete.
  std::vector<std::string> filesToDelete() const;

 protected:
  void emit(const LogRecord& record) override;

 private:
  std::time_t now() const;
  std::time_t computeRollover(std::time_t currentTime) const;
  void doRollover();
  std::tm brokenDown(std::time_t t) const;

  std::string when_;
  long long interval_ = 0;
  int backupCount_;
  bool utc_;
  int dayOfWeek_ = 0;
  std::string suffix_;
  std::string suffixShape_;  // the suffix with every digit shown as 'd', for clean-up
  const time::TimeSource* clock_;
  std::time_t rolloverAt_ = 0;
};

}  // namespace quonserver::logging
