// SPDX-License-Identifier: Apache-2.0
// The reactor timers behind the systemd notifications.
#include "quonserver/ops/systemd_supervisor.h"

#include <utility>

namespace quonserver::ops {

SystemdSupervisor::SystemdSupervisor(Reactor& reactor, SystemdNotifier& notifier,
                                     const WorkerActivity& activity, StatusText status,
                                     std::optional<std::chrono::microseconds> watchdog,
                                     std::chrono::duration<double> statusPeriod)
    : reactor_(reactor),
      notifier_(notifier),
      activity_(activity),
      status_(std::move(status)),
      watchdog_(watchdog),
      statusPeriod_(statusPeriod) {}

SystemdSupervisor::~SystemdSupervisor() {
  watchdogCall_.cancel();
  statusCall_.cancel();
}

void SystemdSupervisor::start() {
  if (!notifier_.enabled()) return;
  notifier_.ready();
  refreshStatus();
  if (watchdog_) feedWatchdog();
}

void SystemdSupervisor::feedWatchdog() {
  // A stuck worker gets no ping: systemd then restarts the relay, which is the point. Only the
  // relay's own waits can be stuck; work in progress never is.
  if (!activity_.stuck()) notifier_.watchdog();
  const std::chrono::duration<double> half = *watchdog_ / 2;
  watchdogCall_ = reactor_.callLater(half, [this] { feedWatchdog(); });
}

void SystemdSupervisor::refreshStatus() {
  std::string text = status_();
  if (text != lastStatus_ && notifier_.status(text)) lastStatus_ = std::move(text);
  statusCall_ = reactor_.callLater(statusPeriod_, [this] { refreshStatus(); });
}

}  // namespace quonserver::ops
