// SPDX-License-Identifier: Apache-2.0
// Asking the sender for its device's state.
#include "quonserver/worker/device_watch.h"

#include <exception>

namespace quonserver {

void DeviceWatch::refresh() {
  if (silent_) return;
  std::optional<DeviceState> state;
  try {
    state = sender_.deviceState();
    if (!state) {
      silent_ = true;
      return;
    }
  } catch (const std::exception& e) {
    state = DeviceState{"unreachable", {}, e.what()};
  }
  last_ = std::move(state);
  if (report_) report_(*last_);
}

}  // namespace quonserver
