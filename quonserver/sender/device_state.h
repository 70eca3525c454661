// SPDX-License-Identifier: Apache-2.0
// What a sender says of its device (a printer's printer-state, printer-state-reasons and
// message), for operators.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quonserver {

struct DeviceState {
  // "idle", "processing", "stopped", or "unreachable" when the device could not be asked.
  std::string state;
  std::vector<std::string> reasons;
  // The device's own message, or why it could not be asked.
  std::string message;

  bool operator==(const DeviceState&) const = default;
  // Stopped or unreachable: documents cannot come out.
  bool down() const { return state == "stopped" || state == "unreachable"; }
  // Down, or with any reason to look at (media-empty, toner-low ...).
  bool troubled() const { return down() || !reasons.empty(); }
};

// Reads the plug-in's JSON object {"state": ..., "reasons": [...], "message": ...}; throws
// std::invalid_argument for anything else.
DeviceState parseDeviceState(std::string_view json);

}  // namespace quonserver
