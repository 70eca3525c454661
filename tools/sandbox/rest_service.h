// SPDX-License-Identifier: Apache-2.0
// The back-end REST service: token endpoint, bearer check and the relay's resources,
// with the REST fault switches applied. Free of I/O; the HTTPS sessions call handle().
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tools/sandbox/fault_switches.h"
#include "tools/sandbox/http_exchange.h"
#include "tools/sandbox/job_store.h"
#include "tools/sandbox/sandbox.h"
#include "tools/sandbox/token_issuer.h"

namespace quonserver::sandbox {

class RestService {
 public:
  RestService(const Options& options, FaultSwitches& faults, JobStore& jobs, Clock clock);
  // Known once the ports are bound.
  void setUrls(std::string serverUrl, std::string websocketUrl);

  HttpReply handle(const HttpRequest& request);

  std::string hrefFor(const std::string& jobId) const;
  std::vector<RequestEntry> requests() const;
  std::vector<std::string> accessTokens() const { return tokens_.issued(); }
  void clearRequests();

 private:
  HttpReply grant(const HttpRequest& request);  // POST /auth
  HttpReply resource(const std::string& path, const std::string& query);
  void record(const HttpRequest& request, bool bearer, unsigned status);
  // The gzip bomb of this size, deflated once and kept while the size stays.
  std::string bomb(std::size_t inflatedBytes);

  const Options& options_;
  FaultSwitches& faults_;
  JobStore& jobs_;
  Clock clock_;
  TokenIssuer tokens_;
  mutable std::mutex mutex_;
  std::string serverUrl_, websocketUrl_;
  std::vector<RequestEntry> requests_;
  std::size_t bombSize_ = 0;  // under mutex_, like bomb_
  std::string bomb_;
};

}  // namespace quonserver::sandbox
