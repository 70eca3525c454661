// SPDX-License-Identifier: Apache-2.0
// The seam between the worker and whatever drives the device: the loaded plug-in in
// production, a fake in tests. Every call comes from the worker thread.
#pragma once

#include <optional>
#include <string_view>

#include "quonserver/sender/device_state.h"

namespace quonserver {

class Sender {
 public:
  virtual ~Sender() = default;
  // Returns once the document has been fully handled; throws with the sender's message on failure.
  // `document` stays valid during the call only (in production a read-only mapping of the
  // downloaded file). `jobId` is the job's id as JSON text; the same job may be handed over
  // again after a crash.
  virtual void processPdf(std::string_view document, std::string_view jobId) = 0;
  // The worker has nothing to do for now.
  virtual void deactivate() = 0;
  // What the device says of itself; nothing when the sender cannot tell. Throws with the
  // sender's message when the device cannot be asked.
  virtual std::optional<DeviceState> deviceState() { return std::nullopt; }
};

}  // namespace quonserver
