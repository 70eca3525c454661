// SPDX-License-Identifier: Apache-2.0
// libcurl client used by the sandbox tests.
#include "tests/sandbox/https_client.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace quonserver::sandbox::testing {
namespace {

// libcurl write callback: appends each chunk to the std::string given as WRITEDATA. Returning the
// full byte count tells libcurl the chunk was taken; a smaller value would abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

// One easy handle lives as long as the client. The constructor throws if the handle cannot be
// created, so curl_ is never null afterwards.
HttpsClient::HttpsClient(std::string caFile) : caFile_(std::move(caFile)), curl_(curl_easy_init()) {
  if (!curl_) throw std::runtime_error("curl_easy_init failed");
}

HttpsClient::~HttpsClient() {
  curl_easy_cleanup(curl_);
}

// Called after request() or post() has reset the handle and set the URL and method options. It
// re-applies the settings that the reset cleared.
HttpResult HttpsClient::perform(long timeoutMs) {
  HttpResult result;
  curl_easy_setopt(curl_, CURLOPT_CAINFO, caFile_.c_str());
  // "*" bypasses every proxy, including any set in the environment, so requests go straight to the
  // local sandbox.
  curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &result.body);
  // The curl error is returned rather than thrown, so tests can check for timeouts. status stays 0
  // when no reply arrived.
  result.error = curl_easy_perform(curl_);
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &result.status);
  char* type = nullptr;
  if (curl_easy_getinfo(curl_, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
    result.contentType = type;
  // Counts the connections this transfer had to open; 0 means a cached connection was reused.
  curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &result.newConnections);
  return result;
}

HttpResult HttpsClient::get(const std::string& url, const std::string& bearer, long timeoutMs) {
  // An empty bearer sends no Authorization header at all.
  return request(url, bearer.empty() ? std::string{} : "Bearer " + bearer, timeoutMs);
}

HttpResult HttpsClient::getWithAuthorization(const std::string& url,
                                             const std::string& authorization) {
  return request(url, authorization, 5000);
}

HttpResult HttpsClient::request(const std::string& url, const std::string& authorization,
                                long timeoutMs) {
  // Every option must be set again after the reset, which is why perform() re-applies the CA file,
  // the timeout and the callback.
  curl_easy_reset(curl_);  // keeps the connection cache
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_slist* headers = nullptr;
  std::string auth = "Authorization: " + authorization;
  if (!authorization.empty()) headers = curl_slist_append(headers, auth.c_str());
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
  HttpResult result = perform(timeoutMs);
  // The header list is freed only after the transfer, because libcurl uses it during perform().
  curl_slist_free_all(headers);
  return result;
}

HttpResult HttpsClient::post(const std::string& url, const std::string& body,
                             const std::string& contentType, long timeoutMs) {
  curl_easy_reset(curl_);
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  // libcurl does not copy POSTFIELDS, so body has to stay alive through perform(). The explicit
  // size means the body is not cut off at a zero byte.
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  std::string type = "Content-Type: " + contentType;
  // Content-Type is always sent, whatever the body.
  curl_slist* headers = curl_slist_append(nullptr, type.c_str());
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
  HttpResult result = perform(timeoutMs);
  curl_slist_free_all(headers);
  return result;
}

std::string HttpsClient::accessToken(const Sandbox& sandbox) {
  const Options& o = sandbox.options();
  // Percent-encodes a form value with curl; the buffer curl returns is copied and then released
  // with curl_free.
  auto escape = [this](const std::string& text) {
    char* escaped = curl_easy_escape(curl_, text.data(), static_cast<int>(text.size()));
    std::string out = escaped;
    curl_free(escaped);
    return out;
  };
  HttpResult r =
      post(sandbox.serverUrl() + "/auth",
           "grant_type=refresh_token&refresh_token=" + escape(o.refreshToken) +
               "&client_id=" + escape(o.clientId) + "&client_secret=" + escape(o.clientSecret));
  // A refused grant gives an empty token. value() also gives an empty string when the reply has no
  // access_token.
  if (r.status != 200) return {};
  return nlohmann::json::parse(r.body).value("access_token", "");
}

}  // namespace quonserver::sandbox::testing
