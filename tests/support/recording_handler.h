// SPDX-License-Identifier: Apache-2.0
// A log handler that keeps every record it receives, for asserting log output in tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quonserver/logging/logger.h"

namespace quonserver::testing {

class RecordingHandler : public logging::Handler {
 public:
  struct Entry {
    int level;
    std::string msg;
  };
  std::vector<Entry> entries() const;
  std::vector<std::string> messages() const;
  // The messages of records at exactly `level`.
  std::vector<std::string> messagesAt(int level) const;
  void clear();

 protected:
  void emit(const logging::LogRecord& record) override;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Attaches a RecordingHandler to a logger for the lifetime of the guard.
class RecordLogs {
 public:
  explicit RecordLogs(logging::Logger& logger = logging::getLogger());
  ~RecordLogs();
  RecordLogs(const RecordLogs&) = delete;
  RecordLogs& operator=(const RecordLogs&) = delete;
  RecordingHandler& operator*() { return *handler_; }
  RecordingHandler* operator->() { return handler_.get(); }

 private:
  logging::Logger& logger_;
  int savedLevel_;
  std::shared_ptr<RecordingHandler> handler_;
};

}  // namespace quonserver::testing
