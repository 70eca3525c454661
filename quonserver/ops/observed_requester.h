// The worker's requester as the watchdog sees it: every call marks the worker as inside a
// request (a bounded GET: a document download) bounded by that call's time-out, and back to
// busy when it returns or throws.
#pragma once

#include <string>

#include "quonserver/ops/worker_activity.h"
#include "quonserver/service/requester.h"

namespace quonserver::ops {

class ObservedRequester : public service::Requester {
 public:
  ObservedRequester(service::Requester& inner, WorkerActivity& activity)
      : inner_(inner), activity_(activity) {}

  using Requester::get;
  service::Reply get(const std::string& url, service::Params& params, double timeout,
                     bool authorizationRequired) override;
  service::Document getBounded(const std::string& url, service::Params& params, double timeout,
                               int attempts, const service::DownloadFolder& folder) override;

 private:
  service::Requester& inner_;
  WorkerActivity& activity_;
};

}  // namespace quonserver::ops
