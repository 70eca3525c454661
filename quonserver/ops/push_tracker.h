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

class PushTracker {
 public:
  // Events are stamped on `time`, which must outlive this.
  explicit PushTracker(const time::TimeSource& time, Metrics* metrics = nullptr)
      : time_(time), metrics_(metrics) {}

  void subscribed();
  // The connection failed or was lost; a reconnect follows after the reconnect delay.
  void lost(const std::string& reason);
  void eventReceived();
  // The HTTP proxy the channel goes through ("http://host:port", never user-info), or none.
  void routedThrough(std::optional<std::string> proxy);

  bool isSubscribed() const { return subscribed_.load(); }
  std::optional<std::string> proxy() const;
  // "push subscribed", "push connecting", or "push disconnected (<reason>)"; through a proxy
  // followed by " via proxy http://host:port".
  std::string describe() const;

 private:
  const time::TimeSource& time_;
  Metrics* metrics_;
  std::atomic<bool> subscribed_{false};
  mutable std::mutex mutex_;
  std::string lastLoss_;
  std::optional<std::string> proxy_;
  bool everLost_ = false;
};

}  // namespace quonserver::ops
