// The real relay with "metricsListen" set, against the real sandbox: a bad value stops
// start-up naming the key; a good one serves /healthz and /metrics on loopback.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "tests/e2e/relay_harness.h"

namespace quonserver::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A loopback port that was free a moment ago.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t n = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

size_t append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Status and body of one GET; status 0 when nothing answered.
std::pair<long, std::string> httpGet(const std::string& url) {
  std::string body;
  long status = 0;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return {status, body};
}

TEST(RelayMetrics, BadListenValueStopsStartUpNamingTheKey) {
  RelayHarness h;
  auto config = h.defaultConfig();
  config["metricsListen"] = "no port here";
  h.writeConfig(config);
  ChildProcess& relay = h.startRelay();
  auto status = relay.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(relay.stderrText(), HasSubstr("\"metricsListen\""));
  EXPECT_TRUE(h.requests().empty());
}

TEST(RelayMetrics, ServesHealthAndCountsAHandedOverDocument) {
  RelayHarness h;
  auto config = h.defaultConfig();
  std::string base = "http://127.0.0.1:" + std::to_string(freePort());
  config["metricsListen"] = base.substr(7);
  h.writeConfig(config);
  h.startRelay();
  ASSERT_TRUE(eventually([&] { return httpGet(base + "/healthz").first == 200; }))
      << readFile(h.logFile());
  std::string id = h.submit("%PDF-1.4\nmeasured document\n%%EOF\n");
  ASSERT_TRUE(eventually([&] { return h.done(id); })) << readFile(h.logFile());
  // The hand-over is counted once the sender returns, before the job's last status report.
  std::string metrics;
  ASSERT_TRUE(eventually([&] {
    metrics = httpGet(base + "/metrics").second;
    return metrics.find("quonserver_documents_handed_over_total 1\n") != std::string::npos;
  })) << metrics;
  EXPECT_THAT(metrics, HasSubstr("quonserver_document_bytes_handed_over_total 33\n"));
  EXPECT_THAT(metrics, HasSubstr("quonserver_hand_over_duration_seconds_count 1\n"));
  EXPECT_THAT(metrics,
              HasSubstr("quonserver_http_requests_total{path=\"document\",status=\"200\"} 1\n"));
  EXPECT_THAT(metrics, HasSubstr("quonserver_token_refreshes_total 1\n"));
  EXPECT_THAT(metrics, HasSubstr("quonserver_push_connected 1\n"));
  std::printf("%s", metrics.c_str());
}

}  // namespace
}  // namespace quonserver::testing
