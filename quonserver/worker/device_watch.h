// SPDX-License-Identifier: Apache-2.0
// The worker's look at the device behind the sender: asked after each hand-over, and while it
// shows a problem, also now and then while the worker waits; never while all is well and there
// is nothing to do, so an idle relay wakes no sleeping printer.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "quonserver/sender/device_state.h"
#include "quonserver/sender/sender.h"

namespace quonserver {

// How often a troubled device is asked again while the worker waits for work.
inline constexpr std::chrono::seconds kDeviceRecheck{60};

class DeviceWatch {
 public:
  using Report = std::function<void(const DeviceState&)>;

  // `report` (may be empty) hears every answer, on the worker thread.
  DeviceWatch(Sender& sender, Report report) : sender_(sender), report_(std::move(report)) {}

  // Asks the sender. A device that cannot be asked is "unreachable", with the sender's message;
  // a sender that cannot tell leaves everything as it was, and is not asked again.
  void refresh();
  // The last answer showed a problem: the worker asks again while it waits.
  bool troubled() const { return last_ && last_->troubled(); }
  const std::optional<DeviceState>& last() const { return last_; }

 private:
  Sender& sender_;
  Report report_;
  bool silent_ = false;
  std::optional<DeviceState> last_;
};

}  // namespace quonserver
