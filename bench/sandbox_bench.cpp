// SPDX-License-Identifier: Apache-2.0
// Throughput of the local back-end over loopback HTTPS with a keep-alive client, so that a
// benchmark of the relay against it is known to measure the relay.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include <string>

#include "tools/sandbox/sandbox.h"

namespace {

// Used as curl's write callback. It appends size*count bytes to the string given as WRITEDATA and
// returns that same count, which tells curl every byte was taken.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One curl handle, so connections are kept alive between requests.
class Client {
 public:
  // Keeps a reference to the sandbox, which must outlive the client.
  explicit Client(const quonserver::sandbox::Sandbox& sandbox)
      : sandbox_(sandbox), ca_(sandbox.caFile().string()), curl_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(curl_); }

  long get(const std::string& path) { return perform(sandbox_.serverUrl() + path, nullptr); }
  // Posts the refresh-token form to /auth. Only on status 200 does it store a Bearer header from
  // the reply's access_token, using "" when that field is missing. Later GET requests send this
  // header.
  long grant() {
    const auto& o = sandbox_.options();
    std::string body = "grant_type=refresh_token&refresh_token=" + o.refreshToken +
                       "&client_id=" + o.clientId + "&client_secret=" + o.clientSecret;
    long status = perform(sandbox_.serverUrl() + "/auth", &body);
    if (status == 200)
      authorization_ =
          "Authorization: Bearer " + nlohmann::json::parse(reply).value("access_token", "");
    return status;
  }
  std::string reply;
  size_t bytes = 0;

 private:
  // curl_easy_reset clears the options but keeps the handle's live connections, so each request
  // reuses the kept-alive connection. A request with a body is a POST and carries no authorization
  // header; any other request carries the header once grant has set it. It returns status 0 when
  // the transfer itself fails.
  long perform(const std::string& url, const std::string* body) {
    reply.clear();
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply);
    curl_slist* headers = nullptr;
    if (body)
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body->c_str());
    else if (!authorization_.empty())
      headers = curl_slist_append(headers, authorization_.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    long status = 0;
    if (curl_easy_perform(curl_) == CURLE_OK)
      curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    // The header list is built anew for each request and freed here after the request has run.
    curl_slist_free_all(headers);
    // Adds up the reply bytes over every request, grants included, until the caller resets the
    // count.
    bytes += reply.size();
    return status;
  }

  const quonserver::sandbox::Sandbox& sandbox_;
  std::string ca_, authorization_;
  CURL* curl_;
};

void BM_TokenGrant(benchmark::State& state) {
  quonserver::sandbox::Sandbox sandbox;
  sandbox.start();
  Client client(sandbox);
  for (auto _ : state)
    if (client.grant() != 200) state.SkipWithError("grant refused");
}
BENCHMARK(BM_TokenGrant)->Unit(benchmark::kMicrosecond);

// The job list with range(0) pending jobs, then one document of range(1) bytes.
void BM_JobListAndDocument(benchmark::State& state) {
  quonserver::sandbox::Sandbox sandbox;
  sandbox.start();
  std::string id;
  for (int i = 0; i < state.range(0); ++i)
    id = sandbox.addJob(std::string(static_cast<size_t>(state.range(1)), 'p'));
  Client client(sandbox);
  if (client.grant() != 200) state.SkipWithError("grant refused");
  // Zeroed after the grant, so the token reply is not counted as processed bytes.
  client.bytes = 0;
  for (auto _ : state)
    if (client.get("/quonJobList?output=json") != 200 ||
        client.get("/documents/" + id + "?output=json") != 200)
      state.SkipWithError("request refused");
  // Covers both replies of every iteration; for example, the 4 MiB case counts at least 4 MiB per
  // iteration.
  state.SetBytesProcessed(static_cast<int64_t>(client.bytes));
}
BENCHMARK(BM_JobListAndDocument)
    ->Args({1, 10 * 1024})
    ->Args({50, 10 * 1024})
    ->Args({1, 4 * 1024 * 1024})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
