// SPDX-License-Identifier: Apache-2.0
// Speaks to systemd from the reactor: READY=1 once the relay runs, a STATUS= line whenever
// the operator's summary changes (at most once per status period), and WATCHDOG=1 at half
// the watchdog time-out, but only while the reactor turns and the worker is not stuck (a
// hand-over to the sender or a download that keeps receiving is never stuck). A relay run by
// hand (no NOTIFY_SOCKET) arms nothing and sends nothing.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "quonserver/ops/systemd_notifier.h"
#include "quonserver/ops/worker_activity.h"
#include "quonserver/reactor/reactor.h"

namespace quonserver::ops {

class SystemdSupervisor {
 public:
  using StatusText = std::function<std::string()>;

  // `watchdog` is the time-out systemd set (SystemdNotifier::watchdogInterval() in
  // production); nothing means no watchdog pings. `status` runs on the reactor thread.
  SystemdSupervisor(Reactor& reactor, SystemdNotifier& notifier, const WorkerActivity& activity,
                    StatusText status, std::optional<std::chrono::microseconds> watchdog,
                    std::chrono::duration<double> statusPeriod = std::chrono::seconds(1));
  ~SystemdSupervisor();
  SystemdSupervisor(const SystemdSupervisor&) = delete;
  SystemdSupervisor& operator=(const SystemdSupervisor&) = delete;

  // Sends READY=1 and the first status, then arms the timers. Reactor thread, once.
  void start();

 private:
  void feedWatchdog();
  void refreshStatus();

  Reactor& reactor_;
  SystemdNotifier& notifier_;
  const WorkerActivity& activity_;
  StatusText status_;
  std::optional<std::chrono::microseconds> watchdog_;
  std::chrono::duration<double> statusPeriod_;
  std::string lastStatus_;
  DelayedCall watchdogCall_;
  DelayedCall statusCall_;
};

}  // namespace quonserver::ops
