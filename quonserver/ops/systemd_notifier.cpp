// SPDX-License-Identifier: Apache-2.0
// sd_notify behind the relay's small notifier interface.
#include "quonserver/ops/systemd_notifier.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdlib>

namespace quonserver::ops {

SystemdNotifier::SystemdNotifier() : enabled_(std::getenv("NOTIFY_SOCKET") != nullptr) {}

bool SystemdNotifier::ready() {
  return send("READY=1");
}

bool SystemdNotifier::status(std::string_view text) {
  std::string line(text);
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return send("STATUS=" + line);
}

bool SystemdNotifier::watchdog() {
  return send("WATCHDOG=1");
}

std::optional<std::chrono::microseconds> SystemdNotifier::watchdogInterval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

bool SystemdNotifier::send(const std::string& state) {
  if (!enabled_) return false;
  // sd_notify returns > 0 once the datagram went out, 0 without a socket, < 0 on errors.
  return sd_notify(0, state.c_str()) > 0;
}

}  // namespace quonserver::ops
