// Marks each call of the worker's requester in the worker's activity record.
#include "quonserver/ops/observed_requester.h"

#include <chrono>

namespace quonserver::ops {

namespace {

WorkerActivity::Clock::duration limit(double timeout) {
  return std::chrono::duration_cast<WorkerActivity::Clock::duration>(
      std::chrono::duration<double>(timeout));
}

}  // namespace

service::Reply ObservedRequester::get(const std::string& url, service::Params& params,
                                      double timeout, bool authorizationRequired) {
  auto scope = activity_.inRequest(limit(timeout));
  return inner_.get(url, params, timeout, authorizationRequired);
}

// Only documents are fetched this way. Each try and each arriving piece of the body is
// progress: the requester reports both.
service::Document ObservedRequester::getBounded(const std::string& url, service::Params& params,
                                                double timeout, int attempts,
                                                const service::DownloadFolder& folder) {
  auto scope = activity_.inDownload(limit(timeout));
  return inner_.getBounded(url, params, timeout, attempts, folder);
}

}  // namespace quonserver::ops
