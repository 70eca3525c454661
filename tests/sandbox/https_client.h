// SPDX-License-Identifier: Apache-2.0
// A small libcurl client for the sandbox tests: one handle, so keep-alive can be observed.
#pragma once

#include <curl/curl.h>

#include <string>

#include "tools/sandbox/sandbox.h"

namespace quonserver::sandbox::testing {

struct HttpResult {
  CURLcode error = CURLE_OK;
  long status = 0;
  std::string body;
  std::string contentType;
  long newConnections = 0;  // connections opened for this request (0 = reused)
};

class HttpsClient {
 public:
  explicit HttpsClient(std::string caFile);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  HttpResult get(const std::string& url, const std::string& bearer = {}, long timeoutMs = 5000);
  // GET with this exact Authorization header value (any scheme).
  HttpResult getWithAuthorization(const std::string& url, const std::string& authorization);
  HttpResult post(const std::string& url, const std::string& body,
                  const std::string& contentType = "application/x-www-form-urlencoded",
                  long timeoutMs = 5000);
  // The access token of a successful refresh-token grant (empty on failure).
  std::string accessToken(const Sandbox& sandbox);

 private:
  HttpResult request(const std::string& url, const std::string& authorization, long timeoutMs);
  HttpResult perform(long timeoutMs);
  std::string caFile_;
  CURL* curl_;
};

}  // namespace quonserver::sandbox::testing
