// Marks and counts the worker's hand-overs to the sender.
#include "quonserver/ops/observed_sender.h"

namespace quonserver::ops {

void ObservedSender::processPdf(std::string_view document, std::string_view jobId) {
  auto scope = activity_.inHandOver(kHandOverTimeout);
  const auto started = clock_.now();
  inner_->processPdf(document, jobId);
  if (metrics_) metrics_->documentHandedOver(document.size(), clock_.now() - started);
}

void ObservedSender::deactivate() {
  auto scope = activity_.inHandOver(kHandOverTimeout);
  inner_->deactivate();
}

}  // namespace quonserver::ops
