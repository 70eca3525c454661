// SPDX-License-Identifier: Apache-2.0
// What every push test starts from: a fresh module state and reactor (on simulated time), the
// back-off keys and the first delay; plus the channel under test, run on a reactor thread, and
// the log it writes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quonserver/push/push_channel.h"
#include "quonserver/push/push_context.h"
#include "quonserver/reactor/reactor.h"
#include "quonserver/state/delay_value.h"
#include "quonserver/state/module_state.h"
#include "quonserver/time/simulated_time.h"
#include "quonserver/time/system_time.h"
#include "tests/support/child_process.h"
#include "tests/support/recording_handler.h"

namespace quonserver::testing {

// A fresh module state and reactor, and helpers that act on the reactor while it runs on its
// own thread. Time stands still unless the world is made on real time.
class PushWorld {
 public:
  explicit PushWorld(bool realTime = false)
      : timeSource(realTime ? static_cast<time::TimeSource&>(systemTime) : simulatedTime) {}

  time::SimulatedTime simulatedTime;
  time::SystemTime systemTime;
  time::TimeSource& timeSource;
  ModuleState state;
  Reactor reactor{state.logger, timeSource};
  // Read when a factory is made: shorten them before connecting.
  push::PushTimeouts timeouts;

  push::PushContext context() { return {reactor, state.logger, state.cacertPath, timeouts}; }

  // The reconnect figures of the factories made from now on, as the file gives them.
  void useRetryKeys(const nlohmann::json& keys) {
    pushSettings = {.retryDelayStart = delayOf(keys.at("retryDelayStart")),
                    .retryDelayFactor = factorOf(keys.at("retryDelayFactor")),
                    .retryDelayMax = delayOf(keys.at("retryDelayMax"))};
  }
  settings::PushSettings pushSettings;

  // Runs `f` on the reactor thread and returns its result.
  template <class F>
  auto onReactor(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    reactor.callFromThread([&task] { task(); });
    return result.get();
  }

  // Moves simulated time and waits until what fell due has run on the reactor.
  void advanceReactor(double seconds) {
    simulatedTime.advance(std::chrono::duration<double>(seconds));
    settleReactor();
  }
  // Returns once whatever the reactor is running has run to its end.
  void settleReactor() {
    onReactor([] { return 0; });
  }
};

inline const nlohmann::json kRetryKeys = {
    {"retryDelayFactor", 2}, {"retryDelayMax", 60}, {"retryDelayStart", 5}};

class PushTest : public ::testing::Test, public PushWorld {
 protected:
  explicit PushTest(bool realTime = false) : PushWorld(realTime) { useRetryKeys(kRetryKeys); }
  ~PushTest() override { stopChannel(); }

  // Connects a channel to `url` and runs the reactor on its own thread.
  void connect(const std::string& url, RelayObserver& observer = noObserver()) {
    channel_ = std::make_shared<push::PushChannel>(context(), state, pushSettings, url, observer);
    channel_->connect();
    thread_ = std::thread([this] { reactor.run(); });
  }
  // Stops the reactor thread, then lets go of the channel and every call still pending.
  void stopChannel() {
    if (thread_.joinable()) {
      reactor.callFromThread([this] { reactor.stop(); });
      thread_.join();
    }
    channel_.reset();
    reactor.reset();
  }

  void advance(double seconds) { advanceReactor(seconds); }
  nlohmann::json delay() {
    return onReactor([this] { return state.retryDelay.load(); });
  }
  std::vector<double> pending() {
    return onReactor([this] { return reactor.pendingDelays(); });
  }

  // Records with exactly this message, at `level` when given.
  std::size_t count(const std::string& message, int level = -1) {
    auto entries = logs_->entries();
    return std::count_if(entries.begin(), entries.end(), [&](const auto& e) {
      return e.msg == message && (level < 0 || e.level == level);
    });
  }
  // The first record starting with `prefix`, waiting for it; "" when none came.
  std::string waitRecord(const std::string& prefix,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string found;
    eventually(
        [&] {
          for (const auto& m : logs_->messages())
            if (m.starts_with(prefix)) {
              found = m;
              return true;
            }
          return false;
        },
        limit);
    return found;
  }

  RecordLogs logs_{*state.logger};
  std::shared_ptr<push::PushChannel> channel_;
  std::thread thread_;
};

}  // namespace quonserver::testing
