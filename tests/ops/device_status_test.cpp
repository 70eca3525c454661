// SPDX-License-Identifier: Apache-2.0
// The device's state where operators look: the health verdict, the metrics (read back with the
// strict exposition reader, together with the relay's own) and the status text.
#include <gtest/gtest.h>

#include "quonserver/ops/device_status.h"
#include "quonserver/ops/metrics.h"
#include "tests/support/prometheus_text.h"

namespace quonserver::ops {
namespace {

TEST(DeviceStatus, NothingIsShownBeforeTheDeviceReported) {
  DeviceStatus status;
  EXPECT_EQ(status.describe(), "");
  EXPECT_EQ(status.render(), "");
  const HealthReport healthy = status.fold({true, "push via proxy http://p:3128"});
  EXPECT_TRUE(healthy.healthy);
  EXPECT_EQ(healthy.reason, "push via proxy http://p:3128");
}

TEST(DeviceStatus, HealthFollowsTheDevice) {
  struct Case {
    const char* name;
    DeviceState state;
    bool healthy;
    const char* reason;
  };
  const Case cases[] = {
      {"idle", {"idle", {}, "Idle."}, true, ""},
      {"warning", {"idle", {"media-low-warning"}, ""}, true, "printer idle (media-low-warning)"},
      {"stopped",
       {"stopped", {"media-empty-error", "media-needed"}, "Load paper"},
       false,
       "printer stopped (media-empty-error, media-needed): Load paper"},
      {"unreachable",
       {"unreachable", {}, "cannot reach the printer ipp://p/ipp/print: Connection refused"},
       false,
       "printer unreachable: cannot reach the printer ipp://p/ipp/print: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceStatus status;
    status.set(c.state);
    const HealthReport report = status.fold({true, ""});
    EXPECT_EQ(report.healthy, c.healthy);
    EXPECT_EQ(report.reason, c.reason);
    // The relay's own trouble comes first and is kept.
    const HealthReport relayDown = status.fold({false, "push connecting"});
    EXPECT_FALSE(relayDown.healthy);
    EXPECT_EQ(relayDown.reason, "push connecting");
  }
}

TEST(DeviceStatus, MetricsCarryTheStateAndAGaugePerReason) {
  Metrics metrics(std::chrono::system_clock::time_point{});
  DeviceStatus status;
  status.set({"stopped", {"media-empty-error", "offline-report", "bad\"label\n"}, "x"});
  const auto text = testing::parsePrometheusText(metrics.render() + status.render());
  EXPECT_EQ(text.value("quonserver_device_state", {{"state", "stopped"}}), 1);
  EXPECT_EQ(text.value("quonserver_device_state_reason", {{"reason", "media-empty-error"}}), 1);
  EXPECT_EQ(text.value("quonserver_device_state_reason", {{"reason", "offline-report"}}), 1);
  EXPECT_EQ(text.value("quonserver_device_state_reason", {{"reason", "badlabel"}}), 1);
  EXPECT_EQ(text.families.at("quonserver_device_state_reason").samples.size(), 3u);
  // A reason that clears disappears.
  status.set({"idle", {}, ""});
  const auto after = testing::parsePrometheusText(status.render());
  EXPECT_EQ(after.value("quonserver_device_state", {{"state", "idle"}}), 1);
  const auto reasons = after.families.find("quonserver_device_state_reason");
  EXPECT_TRUE(reasons == after.families.end() || reasons->second.samples.empty());
}

}  // namespace
}  // namespace quonserver::ops
