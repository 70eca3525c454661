// Marks each call of the worker's requester in the worker's activity record.
#include "quonserver/ops/observed_requester.h"

#include <chrono>

namespace quonserver::ops {

service::Reply ObservedRequester::get(const std::string& url, service::Params& params,
                                      double timeout, bool authorizationRequired) {
  auto scope = activity_.inRequest(std::chrono::duration_cast<WorkerActivity::Clock::duration>(
      std::chrono::duration<double>(timeout)));
  return inner_.get(url, params, timeout, authorizationRequired);
}

}  // namespace quonserver::ops
