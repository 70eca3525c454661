// Marks and counts the worker's hand-overs to the sender.
#include "quonserver/ops/observed_sender.h"

namespace quonserver::ops {

// However long the sender takes, the worker is not stuck: the plug-in bounds its own waits on
// the device, and a slow printer or a large document legitimately takes minutes.
void ObservedSender::processPdf(std::string_view document, std::string_view jobId) {
  auto scope = activity_.inSender(std::string(jobId));
  const auto started = clock_.now();
  inner_->processPdf(document, jobId);
  if (metrics_) metrics_->documentHandedOver(document.size(), clock_.now() - started);
}

void ObservedSender::deactivate() {
  auto scope = activity_.inSender({});
  inner_->deactivate();
}

}  // namespace quonserver::ops
