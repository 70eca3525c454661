// SPDX-License-Identifier: Apache-2.0
// Tells systemd about start-up, status and liveness through sd_notify. Silent unless the
// service manager asked for it by setting NOTIFY_SOCKET, so a relay run by hand is unaffected.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quonserver::ops {

class SystemdNotifier {
 public:
  // Reads NOTIFY_SOCKET once; the environment is left as it is.
  SystemdNotifier();

  // True when NOTIFY_SOCKET was set at construction.
  bool enabled() const { return enabled_; }

  // Each returns true when the datagram was sent, false when disabled or the send failed.
  // They never throw: a notification that cannot be delivered must not stop the relay.
  bool ready();
  // STATUS=<text>; line breaks become spaces so the text cannot add other assignments.
  bool status(std::string_view text);
  bool watchdog();

  // The watchdog timeout systemd set for this process (WATCHDOG_USEC, checked against
  // WATCHDOG_PID when present); nothing when no watchdog applies. Ping at least twice
  // within it.
  static std::optional<std::chrono::microseconds> watchdogInterval();

 private:
  bool send(const std::string& state);

  bool enabled_;
};

}  // namespace quonserver::ops
