// Keeps the push session's state for the status line, the health check and the metrics.
#include "quonserver/ops/push_tracker.h"

#include <chrono>
#include <utility>

namespace quonserver::ops {

void PushTracker::subscribed() {
  subscribed_.store(true);
  if (metrics_) metrics_->pushConnected(true);
}

void PushTracker::lost(const std::string& reason) {
  subscribed_.store(false);
  {
    std::lock_guard lock(mutex_);
    lastLoss_ = reason;
    everLost_ = true;
  }
  if (metrics_) {
    metrics_->pushConnected(false);
    metrics_->pushReconnect();
  }
}

void PushTracker::eventReceived() {
  if (metrics_) metrics_->eventReceived(time_.wallNow());
}

void PushTracker::routedThrough(std::optional<std::string> proxy) {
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
  std::string state = subscribed_.load() ? "push subscribed"
                      : everLost_        ? "push disconnected (" + lastLoss_ + ")"
                                         : "push connecting";
  if (proxy_) state += " via proxy " + *proxy_;
  return state;
}

}  // namespace quonserver::ops
