// SPDX-License-Identifier: Apache-2.0
// The executable: the one relay of this process, its sender module, then its command line.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "quonserver/app/failure_report.h"
#include "quonserver/app/relay.h"

int main(int argc, char** argv) {
  // A reader of stdout or stderr that goes away must cost the records written there, not the
  // process: the failed write returns EPIPE and the handler drops that record.
  std::signal(SIGPIPE, SIG_IGN);
  int status = 0;
  {
    quonserver::Relay relay;
    try {
      quonserver::initquonserver(relay);
      status = quonserver::main(relay, argc, argv);
    } catch (...) {
      // No sender module, or an unusable one: one line naming it and the folders searched.
      status = quonserver::reportFailure(argc > 0 ? argv[0] : nullptr, std::current_exception());
    }
    // A worker still inside a call of the sender, which nothing can interrupt, uses the relay:
    // the process ends under it, without destroying anything. Every other stop has joined it.
    if (relay.workerLeftRunning) {
      std::fflush(nullptr);
      std::_Exit(status);
    }
  }
  // Every thread the relay started has been joined.
  return status;
}
