// SPDX-License-Identifier: Apache-2.0
// Thread names: one per thread, "MainThread" for the main one, "Dummy-N" for threads nobody named.
#include "quonserver/logging/thread_name.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace quonserver::logging {

namespace {

bool isMainThread() {
  return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

std::string defaultThreadName() {
  if (isMainThread()) return "MainThread";
  // Threads nobody named, like Python's threads of foreign origin.
  static std::atomic<int> dummies{0};
  return "Dummy-" + std::to_string(++dummies);
}

std::string& threadNameSlot() {
  thread_local std::string name = defaultThreadName();
  return name;
}

}  // namespace

void setThreadName(std::string name) {
  threadNameSlot() = std::move(name);
}
std::string currentThreadName() {
  return threadNameSlot();
}

}  // namespace quonserver::logging
