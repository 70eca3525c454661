// SPDX-License-Identifier: Apache-2.0
// The real relay started as systemd starts a Type=notify service with a watchdog, against the
// real sandbox: the datagrams on a notify socket made by the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/relay_harness.h"
#include "tests/support/fake_notify_socket.h"

namespace quonserver::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(RelayUnderSystemd, ReportsReadyStatusAndFeedsTheWatchdogWhileHandlingJobs) {
  RelayHarness h;
  FakeNotifySocket socket((h.dir() / "notify").string());
  h.writeConfig(h.defaultConfig());
  h.startRelay({}, {{"NOTIFY_SOCKET", socket.path()},
                    {"WATCHDOG_USEC", "400000"},
                    {"WATCHDOG_PID", std::nullopt}});

  // Each receive waits at most 5 s, so a relay that never notifies fails here.
  std::optional<std::string> first = socket.receive();
  ASSERT_EQ(first, "READY=1") << readFile(h.logFile());
  // A job submitted before the subscription would wait for the next event: wait for it.
  ASSERT_TRUE(eventually([&] {
    auto subs = h.status().at("wamp").at("subscriptions");
    return std::find(subs.begin(), subs.end(), h.endpoints().at("topic")) != subs.end();
  })) << readFile(h.logFile());
  std::string id = h.submit("%PDF-1.4\nwatched document\n%%EOF\n");
  ASSERT_TRUE(eventually([&] { return h.done(id); })) << readFile(h.logFile());

  int watchdogs = 0;
  std::vector<std::string> statuses;
  while (watchdogs < 5) {
    std::optional<std::string> datagram = socket.receive();
    ASSERT_TRUE(datagram) << "no datagram within 5 s";
    ASSERT_NE(datagram, "READY=1") << "readiness is announced once";
    if (*datagram == "WATCHDOG=1") {
      ++watchdogs;
    } else {
      ASSERT_THAT(*datagram, StartsWith("STATUS="));
      statuses.push_back(*datagram);
    }
  }
  // The status catches up within its period: subscribed, one job handled, its document handed
  // over.
  auto current = [&] { return statuses.empty() ? std::string() : statuses.back(); };
  while (current().find("push subscribed") == std::string::npos ||
         current().find(" 1 jobs handled, 0 failed;") == std::string::npos ||
         current().find(" 1 documents handed over") == std::string::npos) {
    std::optional<std::string> datagram = socket.receive();
    ASSERT_TRUE(datagram) << "no datagram within 5 s; last " << current();
    if (datagram->rfind("STATUS=", 0) == 0) statuses.push_back(*datagram);
  }
  EXPECT_THAT(current(), HasSubstr("reconnect delay "));
  std::printf("last status: %s\n", current().c_str());
}

}  // namespace
}  // namespace quonserver::testing
