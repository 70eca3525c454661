// SPDX-License-Identifier: Apache-2.0
// SystemdNotifier against a notify socket made by the test: the real datagrams sd_notify
// sends, and silence when the service manager did not ask.
#include "quonserver/ops/systemd_notifier.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/fake_notify_socket.h"
#include "tests/support/temp_dir.h"

namespace quonserver::ops {
namespace {

using testing::FakeNotifySocket;
using testing::ScopedEnv;

class SystemdNotifierTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  FakeNotifySocket socket{dir / "notify"};
};

TEST_F(SystemdNotifierTest, SendsEachNotificationAsOneDatagram) {
  ScopedEnv env("NOTIFY_SOCKET", socket.path().c_str());
  SystemdNotifier notifier;
  ASSERT_TRUE(notifier.enabled());
  EXPECT_TRUE(notifier.ready());
  EXPECT_TRUE(notifier.status("push session subscribed; 3 jobs handled"));
  EXPECT_TRUE(notifier.watchdog());
  EXPECT_EQ(socket.receive(), "READY=1");
  EXPECT_EQ(socket.receive(), "STATUS=push session subscribed; 3 jobs handled");
  EXPECT_EQ(socket.receive(), "WATCHDOG=1");
  EXPECT_TRUE(socket.empty());
}

// A status text is one assignment: a line break in, say, an error message must not let it
// claim readiness or feed the watchdog.
TEST_F(SystemdNotifierTest, StatusCannotCarryOtherAssignments) {
  ScopedEnv env("NOTIFY_SOCKET", socket.path().c_str());
  SystemdNotifier notifier;
  EXPECT_TRUE(notifier.status("last error: bad\nREADY=1\r\nWATCHDOG=1"));
  EXPECT_EQ(socket.receive(), "STATUS=last error: bad READY=1  WATCHDOG=1");
}

TEST_F(SystemdNotifierTest, SilentWithoutNotifySocket) {
  ScopedEnv env("NOTIFY_SOCKET", nullptr);
  SystemdNotifier notifier;
  EXPECT_FALSE(notifier.enabled());
  EXPECT_FALSE(notifier.ready());
  EXPECT_FALSE(notifier.status("x"));
  EXPECT_FALSE(notifier.watchdog());
  EXPECT_TRUE(socket.empty());
}

TEST_F(SystemdNotifierTest, UnreachableSocketIsReportedNotThrown) {
  ScopedEnv env("NOTIFY_SOCKET", (dir / "nobody-listens").c_str());
  SystemdNotifier notifier;
  EXPECT_TRUE(notifier.enabled());
  EXPECT_FALSE(notifier.ready());
  EXPECT_FALSE(notifier.watchdog());
}

struct WatchdogCase {
  const char* name;
  const char* usec;
  enum { unset, ours, other } pid;
  std::optional<std::chrono::microseconds> interval;
};

void PrintTo(const WatchdogCase& c, std::ostream* os) {
  *os << c.name;
}

class WatchdogIntervalTest : public ::testing::TestWithParam<WatchdogCase> {};

TEST_P(WatchdogIntervalTest, ReadsTheTimeOutMeantForThisProcess) {
  const auto& c = GetParam();
  std::string pid = c.pid == WatchdogCase::ours    ? std::to_string(::getpid())
                    : c.pid == WatchdogCase::other ? std::to_string(::getpid() + 1)
                                                   : "";
  ScopedEnv usec("WATCHDOG_USEC", c.usec);
  ScopedEnv watchdogPid("WATCHDOG_PID", c.pid == WatchdogCase::unset ? nullptr : pid.c_str());
  EXPECT_EQ(SystemdNotifier::watchdogInterval(), c.interval);
}

INSTANTIATE_TEST_SUITE_P(
    Environment, WatchdogIntervalTest,
    ::testing::Values(
        WatchdogCase{"Unset", nullptr, WatchdogCase::unset, std::nullopt},
        WatchdogCase{"NoPid", "60000000", WatchdogCase::unset, std::chrono::seconds(60)},
        WatchdogCase{"OurPid", "1500000", WatchdogCase::ours, std::chrono::milliseconds(1500)},
        WatchdogCase{"OtherPid", "60000000", WatchdogCase::other, std::nullopt},
        WatchdogCase{"Zero", "0", WatchdogCase::unset, std::nullopt},
        WatchdogCase{"NotANumber", "soon", WatchdogCase::unset, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quonserver::ops
