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
    // A worker still inside a request or the sender uses the relay: the process ends under
    // it, without destroying anything.
    if (relay.workerLeftRunning) {
      std::fflush(nullptr);
      std::_Exit(status);
    }
  }
  // Logs were flushed by main/reportFailure. Library and static clean-up is skipped, as
  // before: nothing of it is needed once the relay's own parts are closed.
  std::fflush(nullptr);
  std::_Exit(status);
}
