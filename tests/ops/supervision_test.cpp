// SPDX-License-Identifier: Apache-2.0
// The watchdog against the real worker on a moved clock: one job whose document trickles in for
// 160 s and whose hand-over then takes 150 s. With a 4 s watchdog time-out, WATCHDOG=1 keeps
// coming throughout, the health reply says what is in progress, and the job ends "Done QUON".
// A download that stops receiving still silences the watchdog.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "quonserver/logging/logger_slot.h"
#include "quonserver/ops/operations_observer.h"
#include "quonserver/ops/push_tracker.h"
#include "quonserver/ops/relay_health.h"
#include "quonserver/ops/systemd_supervisor.h"
#include "quonserver/time/simulated_time.h"
#include "quonserver/worker/quon_thread.h"
#include "tests/support/fake_notify_socket.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_fakes.h"

namespace quonserver::ops {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::EndOfScript;
using testing::ScopedEnv;
using testing::ScriptedService;

// Counts up as the test opens it; the worker's side waits for a count.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      ++opened_;
    }
    changed_.notify_all();
  }
  void waitFor(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return opened_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int opened_ = 0;
};

// A sender whose hand-over lasts until the test opens its gate.
class HeldSender : public Sender {
 public:
  explicit HeldSender(Gate& gate) : gate_(gate) {}
  void processPdf(std::string_view, std::string_view) override { gate_.waitFor(1); }
  void deactivate() override {}

 private:
  Gate& gate_;
};

constexpr std::size_t kPieces = 16;
constexpr std::uint64_t kPiece = 10'240;  // 1 KiB/s when a piece comes every 10 s

class SupervisionTest : public ::testing::Test {
 protected:
  SupervisionTest() {
    service.addList(json::array({{{"id", 7}, {"href", "/documents/7"}}}));
    service.setDocument("/documents/7",
                        service::Reply::fromBytes(std::string(kPieces * kPiece, '%')));
    deps = testing::recordingDependencies(trace, script, whileIdle, workerTime);
    deps.makeSender = [this](const json&) -> std::unique_ptr<Sender> {
      return std::make_unique<HeldSender>(handOverGate);
    };
    push.subscribed();
  }

  ~SupervisionTest() override {
    service.endNow();
    downloadGate.open();  // however the test ended, the worker is let go
    for (std::size_t i = 0; i < kPieces; ++i) downloadGate.open();
    handOverGate.open();
    if (worker.joinable()) worker.join();
    if (reactorThread.joinable()) {
      reactor.callFromThread([this] { reactor.stop(); });
      reactorThread.join();
    }
  }

  // The document's body arrives piece by piece, each when the test opens the gate once more,
  // reported as the service client reports bytes received.
  void trickleDocument() {
    service.beforeCall(2, [this] {
      for (std::size_t i = 1; i <= kPieces; ++i) {
        downloadGate.waitFor(static_cast<int>(i));
        observer.bytesReceived(i * kPiece);
      }
    });
  }

  void startWorker() {
    worker = std::thread([this] {
      try {
        QuonThread(state, service, deps, observer);
      } catch (const EndOfScript&) {
      }
    });
  }

  void startSupervisor() {
    supervisor.emplace(
        reactor, notifier, activity, [] { return std::string("status"); },
        std::chrono::microseconds(4'000'000), seconds(100'000));
    reactor.callFromThread([this] { supervisor->start(); });
    reactorThread = std::thread([this] { reactor.run(); });
    ASSERT_EQ(socket.receive(), "READY=1");
    ASSERT_EQ(socket.receive(), "STATUS=status");
    ASSERT_EQ(socket.receive(), "WATCHDOG=1");
  }

  // Two seconds: one watchdog period. The reactor first finishes what it is doing, so the
  // previous ping's next call is armed before the time moves.
  void advance() {
    settle();
    clock.advance(seconds(2));
  }
  std::optional<std::string> tick() {
    advance();
    return socket.receive();
  }
  // Returns once the reactor has run everything handed to it so far.
  void settle() {
    std::promise<void> done;
    reactor.callFromThread([&] { done.set_value(); });
    done.get_future().wait();
  }

  static bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 10'000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  bool reached(WorkerState s) {
    return eventually([&] { return activity.snapshot().state == s; });
  }
  std::string health() {
    HealthReport report = relayHealth(push, activity);
    return (report.healthy ? "ok: " : "503: ") + report.reason;
  }

  testing::TempDir dir;
  testing::FakeNotifySocket socket{dir / "notify"};
  ScopedEnv env{"NOTIFY_SOCKET", socket.path().c_str()};
  SystemdNotifier notifier;
  time::SimulatedTime clock;
  WorkerActivity activity{clock, seconds(30)};
  Metrics metrics{clock.wallNow()};
  PushTracker push{clock};
  // As the relay wires it: what the worker reports reaches the activity record.
  OperationsObserver observer{activity, metrics, push};
  logging::LoggerSlot logger{logging::getLogger("quonserver")};
  Reactor reactor{logger, clock};
  std::optional<SystemdSupervisor> supervisor;
  std::thread reactorThread;

  ModuleState state;
  // The worker's own pauses and waits, apart from the watchdog's time.
  time::SimulatedTime workerTime;
  testing::Trace trace;
  ScriptedService service{trace};
  testing::SenderScript script;
  std::function<void()> whileIdle;
  WorkerDependencies deps;
  Gate downloadGate, handOverGate;
  std::thread worker;
};

TEST_F(SupervisionTest, SlowDownloadAndLongHandOverKeepTheWatchdogFed) {
  trickleDocument();
  startSupervisor();
  startWorker();
  ASSERT_TRUE(reached(WorkerState::download));

  // 160 s of download, a piece every 10 s; a ping every 2 s throughout.
  for (std::size_t piece = 1; piece <= kPieces; ++piece) {
    for (int t = 0; t < 5; ++t) ASSERT_EQ(tick(), "WATCHDOG=1") << "piece " << piece;
    downloadGate.open();
    if (piece == kPieces) break;  // the last piece ends the download
    ASSERT_TRUE(eventually([&] { return activity.snapshot().received == piece * kPiece; }));
    if (piece == 13) {
      EXPECT_EQ(health(), "ok: downloading job 7: 133120 bytes in 130 s");
    }
  }

  ASSERT_TRUE(reached(WorkerState::sender));
  for (int t = 1; t <= 75; ++t) {
    ASSERT_EQ(tick(), "WATCHDOG=1") << "hand-over, " << 2 * t << " s";
    if (t == 70) {
      EXPECT_EQ(health(), "ok: handing over job 7 for 140 s");
    }
  }
  handOverGate.open();
  EXPECT_TRUE(trace.waitForCount(testing::update(7, "Done QUON"), 1));
  worker.join();
}

TEST_F(SupervisionTest, DownloadThatStopsReceivingSilencesTheWatchdog) {
  trickleDocument();
  startSupervisor();
  startWorker();
  ASSERT_TRUE(reached(WorkerState::download));
  downloadGate.open();
  ASSERT_TRUE(eventually([&] { return activity.snapshot().received == kPiece; }));
  // 130 s after the last bytes the worker is still within its time-out and margin.
  for (int t = 1; t <= 65; ++t) ASSERT_EQ(tick(), "WATCHDOG=1") << 2 * t << " s";
  advance();
  settle();
  EXPECT_TRUE(socket.empty());
  EXPECT_EQ(health(),
            "503: downloading job 7: 10240 bytes in 132 s, nothing received for 132 s (time-out "
            "100 s)");
}

}  // namespace
}  // namespace quonserver::ops
