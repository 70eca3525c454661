// SPDX-License-Identifier: Apache-2.0
// The opt-in graceful stop: the first stop signal stops new work and leaves a hand-over under
// way up to a grace period to finish, the reactor still turning meanwhile; the worker's return,
// the end of the grace or a second stop signal then stop the reactor.
#pragma once

#include <chrono>
#include <functional>

#include "quonserver/logging/logger_slot.h"
#include "quonserver/reactor/reactor.h"

namespace quonserver {

class GracefulStop {
 public:
  // Asks the worker to stop (again, harmlessly) and tells whether it has returned; reactor
  // thread, must not block.
  using StopWorker = std::function<bool()>;

  // How often a stopping relay looks whether its worker has returned.
  static constexpr std::chrono::milliseconds kPollInterval{50};

  GracefulStop(Reactor& reactor, const logging::LoggerSlot& logger,
               std::chrono::duration<double> grace, StopWorker stopWorker);
  GracefulStop(const GracefulStop&) = delete;
  GracefulStop& operator=(const GracefulStop&) = delete;
  ~GracefulStop();

  // A stop signal, on the reactor thread: the first begins the graceful stop, a later one
  // stops the reactor at once.
  void onSignal(int signum);

 private:
  void poll();
  void finish();

  Reactor& reactor_;
  const logging::LoggerSlot& logger_;
  const std::chrono::duration<double> grace_;
  StopWorker stopWorker_;
  bool begun_ = false;
  bool finished_ = false;
  DelayedCall deadline_;
  DelayedCall nextPoll_;
};

}  // namespace quonserver
