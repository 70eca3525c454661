// Keeps the push session's state for the status line, the health check and the metrics.
#include "quonserver/ops/push_tracker.h"

#include <chrono>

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

std::string PushTracker::describe() const {
  if (subscribed_.load()) return "push subscribed";
  std::lock_guard lock(mutex_);
  if (!everLost_) return "push connecting";
  return "push disconnected (" + lastLoss_ + ")";
}

}  // namespace quonserver::ops
