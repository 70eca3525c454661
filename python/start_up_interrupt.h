// SPDX-License-Identifier: Apache-2.0
// Ctrl-C during the Python host's start-up. The executable dies of SIGINT there (its default
// action); under Python, whose own handler only sets a flag that a main thread busy in the
// relay's start-up never looks at, start-up would go on retrying. While one of these lives, a
// SIGINT also asks the relay's start-up to end, and the launcher's handler still runs, so the
// caller gets its KeyboardInterrupt as soon as start() returns.
#pragma once

#include <signal.h>

#include <atomic>
#include <stop_token>
#include <thread>

namespace quonserver::python {

class StartUpInterrupt {
 public:
  // Installs the handler unless SIGINT is ignored; `stop` is asked to stop on the first SIGINT.
  explicit StartUpInterrupt(std::stop_source stop);
  // Puts the launcher's handler back, unless the relay's own has replaced this one already.
  ~StartUpInterrupt();
  StartUpInterrupt(const StartUpInterrupt&) = delete;
  StartUpInterrupt& operator=(const StartUpInterrupt&) = delete;

  // A SIGINT came while this lived.
  bool fired() const { return fired_.load(); }

 private:
  void watch();

  std::stop_source stop_;
  std::atomic<bool> fired_{false};
  bool installed_ = false;
  int signalPipe_[2] = {-1, -1};
  int quitPipe_[2] = {-1, -1};
  std::thread watcher_;
};

}  // namespace quonserver::python
