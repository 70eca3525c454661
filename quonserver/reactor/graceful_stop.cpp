// SPDX-License-Identifier: Apache-2.0
// The graceful stop's sequence on the reactor thread: begin, poll the worker, end one way.
#include "quonserver/reactor/graceful_stop.h"

#include <csignal>
#include <string>
#include <utility>

namespace quonserver {

namespace {

// Names the three signals it knows; any other number prints as "signal N", e.g. "signal 1".
std::string signalName(int signum) {
  switch (signum) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal " + std::to_string(signum);
  }
}

}  // namespace

GracefulStop::GracefulStop(Reactor& reactor, const logging::LoggerSlot& logger,
                           std::chrono::duration<double> grace, StopWorker stopWorker)
    : reactor_(reactor), logger_(logger), grace_(grace), stopWorker_(std::move(stopWorker)) {}

// Both pending timers capture this, so they are cancelled before the object goes away.
GracefulStop::~GracefulStop() {
  deadline_.cancel();
  nextPoll_.cancel();
}

void GracefulStop::onSignal(int signum) {
  // A signal after finish is ignored; a second signal during the stop ends it at once instead of
  // waiting out the grace period.
  if (finished_) return;
  if (begun_) {
    logger_->info("Graceful stop cut short by %s", signalName(signum));
    return finish();
  }
  begun_ = true;
  logger_->info("%s: stopping; no new job is started, a hand-over under way has %g s to finish",
                signalName(signum), grace_.count());
  // The deadline is armed before the first poll, so finish cancels it even when that first poll
  // ends the stop at once.
  deadline_ = reactor_.callLater(grace_, [this] {
    logger_->info("Graceful stop cut short: its %g s are over", grace_.count());
    finish();
  });
  poll();
}

void GracefulStop::poll() {
  // stopWorker_ returning true means the worker is done; otherwise it is asked again after
  // kPollInterval.
  if (stopWorker_()) {
    logger_->info("Graceful stop complete: the worker has finished");
    return finish();
  }
  nextPoll_ = reactor_.callLater(kPollInterval, [this] { poll(); });
}

void GracefulStop::finish() {
  // finished_ is set first so any later signal is ignored; the reactor is stopped only if it still
  // runs.
  finished_ = true;
  deadline_.cancel();
  nextPoll_.cancel();
  if (reactor_.running()) reactor_.stop();
}

}  // namespace quonserver
