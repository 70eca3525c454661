// The seam between the worker and whatever drives the device: the loaded plug-in in
// production, a fake in tests. Every call comes from the worker thread.
#pragma once

#include <string>
#include <string_view>

namespace quonserver {

class Sender {
 public:
  virtual ~Sender() = default;
  // Returns once the document has been fully handled; throws with the sender's message on failure.
  // `jobId` is the job's id as JSON text; the same job may be handed over again after a crash.
  virtual void processPdf(const std::string& document, std::string_view jobId) = 0;
  // The worker has nothing to do for now.
  virtual void deactivate() = 0;
};

}  // namespace quonserver
