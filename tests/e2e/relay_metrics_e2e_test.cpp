// SPDX-License-Identifier: Apache-2.0
// The real relay with "metricsListen" set, against the real sandbox: a bad value of either
// operations key stops start-up naming the key; a good listen address serves /healthz, which
// follows the push session and keeps answering under a crowd of idle connections, and
// /metrics, which parses strictly and counts a run of jobs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/relay_harness.h"
#include "tests/support/prometheus_text.h"

namespace quonserver::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct BadKeyCase {
  const char* name;
  const char* key;
  nlohmann::json value;
};

void PrintTo(const BadKeyCase& c, std::ostream* os) {
  *os << c.name;
}

class RelayBadOpsKey : public ::testing::TestWithParam<BadKeyCase> {};

TEST_P(RelayBadOpsKey, StopsStartUpNamingTheKeyBeforeAnyRequest) {
  RelayHarness h;
  auto config = h.defaultConfig();
  config[GetParam().key] = GetParam().value;
  h.writeConfig(config);
  ChildProcess& relay = h.startRelay();
  auto status = relay.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(relay.stderrText(), HasSubstr(std::string("\"") + GetParam().key + "\""));
  EXPECT_TRUE(h.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Config, RelayBadOpsKey,
                         ::testing::Values(BadKeyCase{"ListenWithoutPort", "metricsListen",
                                                      "no port here"},
                                           BadKeyCase{"PollZero", "pollInterval", 0},
                                           BadKeyCase{"PollNegative", "pollInterval", -2.5},
                                           BadKeyCase{"PollText", "pollInterval", "5"}),
                         [](const auto& info) { return std::string(info.param.name); });

class RelayWithMetrics : public ::testing::Test {
 protected:
  void startRelay() {
    auto config = h.defaultConfig();
    config["metricsListen"] = "127.0.0.1:0";
    h.writeConfig(config);
    h.startRelay();
    base = "http://" + listenerAddress(h.logFile());
    ASSERT_TRUE(eventually([&] { return httpGet(base + "/healthz").first == 200; }))
        << readFile(h.logFile());
  }
  // The whole of /metrics, through the strict reader.
  PromText scrape() {
    auto [status, body] = httpGet(base + "/metrics");
    EXPECT_EQ(status, 200);
    return parsePrometheusText(body);
  }

  RelayHarness h;
  std::string base;  // the listener's, once the relay has said where it is
};

TEST_F(RelayWithMetrics, HealthIs503WhileTheWebsocketIsRefusedAnd200AfterTheReconnect) {
  startRelay();
  h.admin("POST", "/faults", R"({"refuseWebsocket": true})");
  h.admin("POST", "/drop-websockets");
  std::pair<long, std::string> health;
  ASSERT_TRUE(eventually([&] {
    health = httpGet(base + "/healthz");
    return health.first == 503;
  })) << health.first
      << " " << health.second;
  EXPECT_THAT(health.second, HasSubstr("push disconnected"));
  EXPECT_EQ(std::count(health.second.begin(), health.second.end(), '\n'), 1) << health.second;
  // Still refused a while later: the failed reconnects keep it unhealthy.
  ASSERT_TRUE(eventually([&] { return scrape().value("quonserver_push_reconnects_total") >= 2; }))
      << readFile(h.logFile());
  EXPECT_EQ(httpGet(base + "/healthz").first, 503);
  EXPECT_EQ(scrape().value("quonserver_push_connected"), 0);

  h.admin("POST", "/faults", R"({"refuseWebsocket": false})");
  ASSERT_TRUE(eventually([&] { return httpGet(base + "/healthz").first == 200; }))
      << readFile(h.logFile());
  PromText after = scrape();
  EXPECT_EQ(after.value("quonserver_push_connected"), 1);
  EXPECT_GE(after.value("quonserver_push_reconnects_total"), 2);  // the drop, then each 403
}

// Sets this process's soft descriptor limit (the relay started next inherits it); false when
// the hard limit does not allow it.
bool setDescriptorLimit(rlim_t soft) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < soft) return false;
  limit.rlim_cur = soft;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// A thousand clients that connect to the listener and send nothing, held open: the relay,
// started with the common soft limit of 1,024 descriptors, answers every health probe within a
// second, with its real health once an idle place is given up, and a job still goes through.
TEST_F(RelayWithMetrics, ThousandIdleConnectionsLeaveHealthAndJobsWorking) {
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  ASSERT_TRUE(setDescriptorLimit(1024));
  startRelay();
  const bool roomForClients = setDescriptorLimit(1400);
  if (!roomForClients) {
    ::setrlimit(RLIMIT_NOFILE, &was);
    GTEST_SKIP() << "cannot open 1,400 descriptors";
  }
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{was};

  const int port = std::stoi(base.substr(base.rfind(':') + 1));
  std::vector<int> idle;
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) ::close(fd);
    }
  } closeAll{idle};
  for (int i = 0; i < 1000; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
  }

  auto probe = [&] {
    auto started = std::chrono::steady_clock::now();
    auto answer = httpGet(base + "/healthz");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << answer.second;
    return answer;
  };
  auto first = probe();
  EXPECT_TRUE(first.first == 200 || first.second == "too many connections\n")
      << first.first << " " << first.second;
  std::pair<long, std::string> health;
  ASSERT_TRUE(eventually([&] {
    health = probe();
    return health.first == 200;
  })) << health.first
      << " " << health.second;
  EXPECT_EQ(health.second, "ok\n");

  std::string id = h.submit("%PDF-1.4\nthrough the crowd\n%%EOF\n");
  ASSERT_TRUE(eventually([&] { return h.done(id); })) << readFile(h.logFile());

  // The listener kept its descriptors bounded, far below the limit it was started with.
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(h.relay().pid()) + "/fd"))
    ++open;
  EXPECT_LT(open, 200u);
}

// A run of N jobs moves each counter by what the run did: N handled and handed over with their
// bytes, three status reports and one document fetch each, one event each; then a document
// that breaks off fails its job and moves only the failure counters.
TEST_F(RelayWithMetrics, CountersMoveByTheJobsOfARun) {
  startRelay();
  // The start-up pass over the empty list is the baseline.
  ASSERT_TRUE(
      eventually([&] { return scrape().value("quonserver_last_pass_timestamp_seconds") > 0; }));
  PromText before = scrape();
  auto delta = [&](const PromText& now, const std::string& name, const PromLabels& labels = {}) {
    double was = before.series().count(seriesKey(name, labels)) ? before.value(name, labels) : 0;
    return now.value(name, labels) - was;
  };
  const double submitted =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

  const std::vector<std::string> documents = {"%PDF-1.4\nfirst\n%%EOF\n", std::string(70'001, 'b'),
                                              "%PDF-1.4\nthird\n%%EOF\n",
                                              std::string(1 << 20, 'd')};
  const double n = static_cast<double>(documents.size());
  double bytes = 0;
  std::vector<std::string> ids;
  for (const auto& document : documents) {
    ids.push_back(h.submit(document));
    bytes += static_cast<double>(document.size());
  }
  for (const auto& id : ids) ASSERT_TRUE(eventually([&] { return h.done(id); })) << id;
  // A job counts once the reply to its last report is in, just after the service saw it.
  PromText after;
  ASSERT_TRUE(eventually([&] {
    after = scrape();
    return delta(after, "quonserver_jobs_handled_total") == n;
  })) << delta(after, "quonserver_jobs_handled_total");

  EXPECT_EQ(delta(after, "quonserver_jobs_failed_total"), 0);
  EXPECT_EQ(delta(after, "quonserver_jobs_skipped_total"), 0);
  EXPECT_EQ(delta(after, "quonserver_documents_handed_over_total"), n);
  EXPECT_EQ(delta(after, "quonserver_document_bytes_handed_over_total"), bytes);
  EXPECT_EQ(delta(after, "quonserver_hand_over_duration_seconds_count"), n);
  EXPECT_EQ(delta(after, "quonserver_hand_over_duration_seconds_bucket", {{"le", "+Inf"}}), n);
  EXPECT_EQ(
      delta(after, "quonserver_http_requests_total", {{"path", "document"}, {"status", "200"}}), n);
  EXPECT_EQ(
      delta(after, "quonserver_http_requests_total", {{"path", "/updjob"}, {"status", "200"}}),
      3 * n);
  EXPECT_GE(
      delta(after, "quonserver_http_requests_total", {{"path", "/quonJobList"}, {"status", "200"}}),
      1);
  EXPECT_EQ(delta(after, "quonserver_push_events_total"), n);
  EXPECT_EQ(delta(after, "quonserver_token_refreshes_total"), 0);
  EXPECT_EQ(after.value("quonserver_push_connected"), 1);
  EXPECT_GE(after.value("quonserver_last_event_timestamp_seconds"), submitted - 1);
  EXPECT_GE(after.value("quonserver_last_pass_timestamp_seconds"), submitted - 1);
  // No series names a job, a token or a query.
  for (const auto& [key, value] : after.series()) {
    for (const auto& id : ids) EXPECT_EQ(key.find(id), std::string::npos) << key;
    EXPECT_EQ(key.find('?'), std::string::npos) << key;
  }
  std::printf("%s", httpGet(base + "/metrics").second.c_str());

  h.admin("POST", "/faults", R"({"resetMidDocument": true})");
  h.submit("%PDF-1.4\nbroken off\n%%EOF\n");
  PromText failed;
  ASSERT_TRUE(eventually([&] {
    failed = scrape();
    return delta(failed, "quonserver_jobs_failed_total") == 1;
  })) << readFile(h.logFile());
  EXPECT_EQ(delta(failed, "quonserver_jobs_handled_total"), n);
  EXPECT_EQ(delta(failed, "quonserver_documents_handed_over_total"), n);
  EXPECT_EQ(
      delta(failed, "quonserver_http_requests_total", {{"path", "document"}, {"status", "none"}}),
      1);
}

}  // namespace
}  // namespace quonserver::testing
