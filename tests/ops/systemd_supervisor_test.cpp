// SPDX-License-Identifier: Apache-2.0
// SystemdSupervisor on a reactor with a hand-moved clock against a notify socket made by the
// test: READY and STATUS datagrams, the watchdog's rhythm, and its silence while the worker
// hangs inside a request past its time-out.
#include "quonserver/ops/systemd_supervisor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "quonserver/logging/logger_slot.h"
#include "quonserver/time/simulated_time.h"
#include "tests/support/fake_notify_socket.h"
#include "tests/support/temp_dir.h"

namespace quonserver::ops {
namespace {

using testing::FakeNotifySocket;
using testing::ScopedEnv;

using std::chrono::seconds;

class SystemdSupervisorTest : public ::testing::Test {
 protected:
  // Runs each step on the reactor thread, in order, each after everything the previous one
  // made due has fired; then stops the reactor.
  void runSteps(std::vector<std::function<void()>> steps) {
    std::size_t i = 0;
    std::function<void()> next = [&] {
      if (i == steps.size()) {
        reactor.stop();
        return;
      }
      steps[i++]();
      reactor.callFromThread(next);
    };
    reactor.callFromThread(next);
    reactor.run();
  }
  // Moves the time of both the reactor's timers and the worker's record.
  void advance(seconds by) { clock.advance(by); }

  testing::TempDir dir;
  FakeNotifySocket socket{dir / "notify"};
  time::SimulatedTime clock;
  WorkerActivity activity{clock, seconds(30)};
  logging::LoggerSlot logger{logging::getLogger("quonserver")};
  Reactor reactor{logger, clock};
  std::string statusText = "worker waiting";
};

TEST_F(SystemdSupervisorTest, ReadyThenStatusOnChangeAndWatchdogAtHalfTheTimeout) {
  ScopedEnv env("NOTIFY_SOCKET", socket.path().c_str());
  SystemdNotifier notifier;
  SystemdSupervisor supervisor(
      reactor, notifier, activity, [&] { return statusText; },
      std::chrono::microseconds(10'000'000), seconds(1));
  activity.waiting();
  runSteps({
      [&] {
        supervisor.start();
        EXPECT_EQ(socket.receive(), "READY=1");
        EXPECT_EQ(socket.receive(), "STATUS=worker waiting");
        EXPECT_EQ(socket.receive(), "WATCHDOG=1");
        EXPECT_TRUE(socket.empty());
      },
      [&] { advance(seconds(1)); },
      // An unchanged status is not repeated.
      [&] { EXPECT_TRUE(socket.empty()); },
      [&] {
        statusText = "worker busy; last error: quonJobList: 503";
        advance(seconds(1));
      },
      [&] {
        EXPECT_EQ(socket.receive(), "STATUS=worker busy; last error: quonJobList: 503");
        EXPECT_TRUE(socket.empty());
        advance(seconds(1));
      },
      [&] { advance(seconds(1)); },
      [&] {
        EXPECT_TRUE(socket.empty());
        advance(seconds(1));  // 5 s: half the watchdog time-out
      },
      [&] {
        EXPECT_EQ(socket.receive(), "WATCHDOG=1");
        EXPECT_TRUE(socket.empty());
      },
  });
}

TEST_F(SystemdSupervisorTest, WatchdogStopsWhileTheWorkerIsHeldInARequestPastItsTimeout) {
  ScopedEnv env("NOTIFY_SOCKET", socket.path().c_str());
  SystemdNotifier notifier;
  // Status checks rarer than the test runs, so only watchdog datagrams arrive.
  SystemdSupervisor supervisor(
      reactor, notifier, activity, [&] { return statusText; },
      std::chrono::microseconds(20'000'000), seconds(1000));
  activity.request(seconds(100));
  int pings = 0;
  // A ping every 10 s; the worker counts as stuck once more than 100 s + 30 s have passed.
  auto tick = [&] { advance(seconds(10)); };
  auto count = [&] {
    while (!socket.empty()) ++pings;
  };
  std::vector<std::function<void()>> steps{[&] {
    supervisor.start();
    EXPECT_EQ(socket.receive(), "READY=1");
    EXPECT_EQ(socket.receive(), "STATUS=worker waiting");
    EXPECT_EQ(socket.receive(), "WATCHDOG=1");
  }};
  for (int i = 0; i < 12; ++i) {
    steps.push_back(tick);
    steps.push_back(count);
  }
  // 120 s in: still within 100 s + 30 s.
  steps.push_back([&] { EXPECT_EQ(pings, 12); });
  for (int i = 0; i < 3; ++i) {
    steps.push_back(tick);
    steps.push_back(count);
  }
  // 150 s: 130 s still pinged; 140 s and 150 s, past the time-out and margin, did not.
  steps.push_back([&] { EXPECT_EQ(pings, 13); });
  // A retry attempt is progress: the watchdog is fed again.
  steps.push_back([&] { activity.progress(); });
  steps.push_back(tick);
  steps.push_back([&] { EXPECT_EQ(socket.receive(), "WATCHDOG=1"); });
  runSteps(std::move(steps));
}

TEST_F(SystemdSupervisorTest, SendsNothingAndArmsNothingWithoutNotifySocket) {
  ScopedEnv env("NOTIFY_SOCKET", nullptr);
  SystemdNotifier notifier;
  SystemdSupervisor supervisor(
      reactor, notifier, activity, [&] { return statusText; },
      std::chrono::microseconds(10'000'000), seconds(1));
  runSteps({[&] {
    supervisor.start();
    EXPECT_TRUE(reactor.pendingDelays().empty());
    EXPECT_TRUE(socket.empty());
  }});
}

}  // namespace
}  // namespace quonserver::ops
