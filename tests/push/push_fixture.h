// The module-wide state every push test starts from and returns to: a fresh reactor on its
// manual clock, the default deadlines, the back-off keys and the first delay, no wake-up
// pending; plus the channel under test, run on a reactor thread, and the log it writes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quonserver/module_state.h"
#include "quonserver/push/pub_sub_client.h"
#include "quonserver/push/pub_sub_client_factory.h"
#include "quonserver/push/push_timeouts.h"
#include "quonserver/reactor.h"
#include "tests/push/reactor_steps.h"
#include "tests/support/child_process.h"
#include "tests/support/recording_handler.h"

namespace quonserver::testing {

class PushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reactor.reset();
    reactor.useManualClock(true);
    push::pushTimeouts = {};
    config = {{"retryDelayFactor", 2}, {"retryDelayMax", 60}, {"retryDelayStart", 5}};
    retryDelay = 10;
    quonEvent.clear();
  }
  void TearDown() override {
    stopChannel();
    reactor.useManualClock(false);
    push::pushTimeouts = {};
    config = nullptr;
  }

  // Connects a factory to `url` and runs the reactor on its own thread.
  void connect(const std::string& url) {
    factory_ = std::make_shared<PubSubClientFactory>(url);
    factory_->protocol = push::protocolOf<PubSubClient>();
    connector_ = push::connectWS(factory_);
    thread_ = std::thread([] { reactor.run(); });
  }
  // Stops the reactor thread, then lets go of the channel and every call still pending.
  void stopChannel() {
    if (thread_.joinable()) {
      reactor.callFromThread([] { reactor.stop(); });
      thread_.join();
    }
    connector_.reset();
    factory_.reset();
    reactor.reset();
  }

  void advance(double seconds) { advanceReactor(seconds); }
  nlohmann::json delay() {
    return onReactor([] { return retryDelay; });
  }
  std::vector<double> pending() {
    return onReactor([] { return reactor.pendingDelays(); });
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

  RecordLogs logs_{*logger};
  std::shared_ptr<PubSubClientFactory> factory_;
  std::shared_ptr<push::Connector> connector_;
  std::thread thread_;
};

}  // namespace quonserver::testing
