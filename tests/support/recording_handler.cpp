// SPDX-License-Identifier: Apache-2.0
#include "tests/support/recording_handler.h"

namespace quonserver::testing {

// Copies the entries under the lock, so the caller gets a snapshot that emit on other threads
// cannot change while it is being read.
std::vector<RecordingHandler::Entry> RecordingHandler::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<std::string> RecordingHandler::messages() const {
  std::vector<std::string> out;
  for (const auto& e : entries()) out.push_back(e.msg);
  return out;
}

// Filters one snapshot, so a record emitted after the copy is not included.
std::vector<std::string> RecordingHandler::messagesAt(int level) const {
  std::vector<std::string> out;
  for (const auto& e : entries()) {
    if (e.level == level) out.push_back(e.msg);
  }
  return out;
}

void RecordingHandler::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

void RecordingHandler::emit(const logging::LogRecord& record) {
  std::lock_guard lock(mutex_);
  entries_.push_back({record.levelno, record.msg});
}

// The saved level is read in the initializer list, before setLevel below lowers the logger to
// DEBUG so records of every level reach the handler; the destructor puts it back.
RecordLogs::RecordLogs(logging::Logger& logger)
    : logger_(logger), savedLevel_(logger.level()), handler_(std::make_shared<RecordingHandler>()) {
  logger_.setLevel(logging::DEBUG);
  logger_.addHandler(handler_);
}

RecordLogs::~RecordLogs() {
  logger_.removeHandler(handler_);
  logger_.setLevel(savedLevel_);
}

}  // namespace quonserver::testing
