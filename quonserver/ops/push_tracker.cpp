// SPDX-License-Identifier: Apache-2.0
// Keeps the push session's state for the status line, the health check and the metrics.
#include "quonserver/ops/push_tracker.h"

#include <chrono>
#include <utility>

namespace quonserver::ops {

// A new subscription restarts the state's clock and drops any pending reconnect time, so the
// snapshot shows no stale next attempt.
void PushTracker::subscribed() {
  {
    std::lock_guard lock(mutex_);
    since_ = time_.wallNow();
    nextReconnect_.reset();
  }
  subscribed_.store(true);
  if (metrics_) metrics_->pushConnected(true);
}

void PushTracker::lost(const std::string& reason) {
  subscribed_.store(false);
  {
    std::lock_guard lock(mutex_);
    lastLoss_ = reason;
    // everLost_ never returns to false, so after the first loss a session that is not subscribed
    // reads as disconnected rather than connecting.
    everLost_ = true;
    since_ = time_.wallNow();
    // The next attempt stays unknown until reconnectIn reports the delay.
    nextReconnect_.reset();
  }
  if (metrics_) {
    metrics_->pushConnected(false);
    // Each loss is counted as one reconnect.
    metrics_->pushReconnect();
  }
}

void PushTracker::eventReceived() {
  if (metrics_) metrics_->eventReceived(time_.wallNow());
}

void PushTracker::reconnectIn(time::Seconds delay) {
  std::lock_guard lock(mutex_);
  // A 5 s delay reported now yields now plus 5 s on the wall clock.
  nextReconnect_ = time_.wallNow() + std::chrono::duration_cast<time::WallTime::duration>(delay);
}

void PushTracker::routedThrough(std::optional<std::string> proxy) {
  // The metrics take an empty string for no proxy.
  if (metrics_) metrics_->pushProxy(proxy.value_or(""));
  std::lock_guard lock(mutex_);
  proxy_ = std::move(proxy);
}

std::optional<std::string> PushTracker::proxy() const {
  std::lock_guard lock(mutex_);
  return proxy_;
}

std::string PushTracker::describe() const {
  std::lock_guard lock(mutex_);
  // The flag is checked first, so a subscribed session shows no earlier loss reason.
  std::string state = subscribed_.load() ? "push subscribed"
                      : everLost_        ? "push disconnected (" + lastLoss_ + ")"
                                         : "push connecting";
  if (proxy_) state += " via proxy " + *proxy_;
  return state;
}

PushSnapshot PushTracker::snapshot() const {
  std::lock_guard lock(mutex_);
  PushSnapshot s{.since = since_, .proxy = proxy_};
  if (subscribed_.load()) {
    s.state = "subscribed";
  } else if (everLost_) {
    s.state = "disconnected";
    s.reason = lastLoss_;
    s.nextReconnect = nextReconnect_;
  } else {
    s.state = "connecting";
  }
  return s;
}

}  // namespace quonserver::ops
