// SPDX-License-Identifier: Apache-2.0
// What the sender last said of its device, for operators: /healthz (a stopped or unreachable
// device is unhealthy), /metrics (a gauge for the state and one per state reason) and the
// systemd status line. Set on the worker thread, read on the reactor's.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "quonserver/ops/metrics_server.h"
#include "quonserver/sender/device_state.h"

namespace quonserver::ops {

class DeviceStatus {
 public:
  void set(DeviceState state);
  std::optional<DeviceState> get() const;

  // "printer stopped (media-empty-error, media-needed): Load paper"; empty before any report.
  std::string describe() const;
  // The device's state folded into the relay's health: a down device makes it unhealthy; a
  // device with reasons adds them to a healthy answer.
  HealthReport fold(HealthReport relay) const;
  // Prometheus text: quonserver_device_state{state="..."} 1 and
  // quonserver_device_state_reason{reason="..."} 1 per reason; nothing before any report.
  std::string render() const;

 private:
  mutable std::mutex mutex_;
  std::optional<DeviceState> state_;
};

}  // namespace quonserver::ops
