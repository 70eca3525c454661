// SPDX-License-Identifier: Apache-2.0
// A logger that can be rebound while others write to it: the components hold the slot, and
// start-up points it at the root logger once the "logging" section has been applied.
#pragma once

#include <atomic>

#include "quonserver/logging/logger.h"

namespace quonserver::logging {

class LoggerSlot {
 public:
  explicit LoggerSlot(Logger& initial) : current_(&initial) {}
  LoggerSlot(const LoggerSlot&) = delete;
  LoggerSlot& operator=(const LoggerSlot&) = delete;

  Logger* operator->() const { return current_.load(std::memory_order_acquire); }
  Logger& operator*() const { return *current_.load(std::memory_order_acquire); }
  void rebind(Logger& l) { current_.store(&l, std::memory_order_release); }

 private:
  std::atomic<Logger*> current_;
};

}  // namespace quonserver::logging
