// The worker's sender as the watchdog and the metrics see it: a call of the sender is marked
// in the worker's activity record, and an accepted document is counted with its size and
// duration.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "quonserver/ops/metrics.h"
#include "quonserver/ops/worker_activity.h"
#include "quonserver/sender/sender.h"

namespace quonserver::ops {

class ObservedSender : public Sender {
 public:
  ObservedSender(std::unique_ptr<Sender> inner, WorkerActivity& activity, Metrics* metrics,
                 service::Clock& clock = service::steadyClock())
      : inner_(std::move(inner)), activity_(activity), metrics_(metrics), clock_(clock) {}

  void processPdf(std::string_view document, std::string_view jobId) override;
  void deactivate() override;

 private:
  std::unique_ptr<Sender> inner_;
  WorkerActivity& activity_;
  Metrics* metrics_;
  service::Clock& clock_;
};

}  // namespace quonserver::ops
