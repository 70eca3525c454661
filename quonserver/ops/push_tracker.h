// SPDX-License-Identifier: Apache-2.0
// The push session as operations see it: subscribed or not and why, fed by the push channel
// on the reactor thread, read by the status line and the health check from any thread, and
// mirrored into the metrics.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "quonserver/ops/metrics.h"
#include "quonserver/time/time_source.h"

namespace quonserver::ops {

// The push session at one moment, for the status page.
struct PushSnapshot {
  std::string state = {};                 // "subscribed", "connecting" or "disconnected"
  time::WallTime since = {};              // entered that state (the start for "connecting")
  std::string reason = {};                // disconnected: why
  std::optional<std::string> proxy = {};  // "http://host:port"
  std::optional<time::WallTime> nextReconnect = {};  // disconnected: when the next attempt begins
};

class PushTracker {
 public:
  // Events are stamped on `time`, which must outlive this.
  explicit PushTracker(const time::TimeSource& time, Metrics* metrics = nullptr)
      : time_(time), metrics_(metrics) {}

  void subscribed();
  // The connection failed or was lost; a reconnect follows after the reconnect delay.
  void lost(const std::string& reason);
  void eventReceived();
  // After a loss: the next attempt begins after `delay`.
  void reconnectIn(time::Seconds delay);
  // The HTTP proxy the channel goes through ("http://host:port", never user-info), or none.
  void routedThrough(std::optional<std::string> proxy);

  bool isSubscribed() const { return subscribed_.load(); }
  std::optional<std::string> proxy() const;
  // "push subscribed", "push connecting", or "push disconnected (<reason>)"; through a proxy
  // followed by " via proxy http://host:port".
  std::string describe() const;
  PushSnapshot snapshot() const;

 private:
  const time::TimeSource& time_;
  Metrics* metrics_;
  std::atomic<bool> subscribed_{false};
  mutable std::mutex mutex_;
  std::string lastLoss_;
  std::optional<std::string> proxy_;
  bool everLost_ = false;
  time::WallTime since_ = time_.wallNow();
  std::optional<time::WallTime> nextReconnect_;
};

}  // namespace quonserver::ops
