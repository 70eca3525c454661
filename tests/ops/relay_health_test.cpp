// SPDX-License-Identifier: Apache-2.0
// The health verdict's reason: the push channel's proxy, when there is one, comes first, then
// a long step of the worker; a plain "ok" otherwise; a push session down names both; and a
// delivery journal that cannot record a job list makes it unhealthy before anything else.
#include "quonserver/ops/relay_health.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quonserver/time/simulated_time.h"

namespace quonserver::ops {
namespace {

using std::chrono::seconds;

struct HealthCase {
  const char* name;
  std::optional<std::string> proxy;
  bool subscribed;
  bool downloading;
  std::string health;  // "ok: <reason>" or "503: <reason>"
  std::string journalFault = {};
};

void PrintTo(const HealthCase& c, std::ostream* os) {
  *os << c.name;
}

class RelayHealthTest : public ::testing::TestWithParam<HealthCase> {};

TEST_P(RelayHealthTest, NamesTheProxyAndTheWorkersStep) {
  const HealthCase& c = GetParam();
  time::SimulatedTime clock;
  WorkerActivity activity{clock, seconds(30)};
  PushTracker push{clock};
  push.routedThrough(c.proxy);
  if (c.subscribed) push.subscribed();
  std::optional<WorkerActivity::Scope> download;
  if (c.downloading) {
    activity.jobStarted("7");
    download.emplace(activity.inDownload(seconds(100)));
    clock.advance(seconds(5));
    activity.received(1024);
  }
  const HealthReport report = relayHealth(push, activity, c.journalFault);
  EXPECT_EQ((report.healthy ? "ok: " : "503: ") + report.reason, c.health);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayHealthTest,
    ::testing::Values(
        HealthCase{"Direct", std::nullopt, true, false, "ok: "},
        HealthCase{"ViaProxy", "http://proxy:3128", true, false,
                   "ok: push via proxy http://proxy:3128"},
        HealthCase{"ViaProxyWhileDownloading", "http://proxy:3128", true, true,
                   "ok: push via proxy http://proxy:3128; downloading job 7: 1024 bytes in 5 s"},
        HealthCase{"DirectWhileDownloading", std::nullopt, true, true,
                   "ok: downloading job 7: 1024 bytes in 5 s"},
        HealthCase{"ConnectingViaProxy", "http://proxy:3128", false, false,
                   "503: push connecting via proxy http://proxy:3128"},
        // Nothing is delivered while the journal fails: that comes first, also over a session
        // that is down.
        HealthCase{"JournalFailing", std::nullopt, true, true,
                   "503: j.sqlite: cannot record the job list: disk I/O error",
                   "j.sqlite: cannot record the job list: disk I/O error"},
        HealthCase{"JournalFailingAndPushDown", std::nullopt, false, false,
                   "503: j.sqlite: cannot record the job list: disk I/O error",
                   "j.sqlite: cannot record the job list: disk I/O error"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quonserver::ops
