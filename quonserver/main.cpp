// The executable: the one relay of this process, its sender module, then its command line.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "quonserver/relay.h"

int main(int argc, char** argv) {
  // A reader of stdout or stderr that goes away must cost the records written there, not the
  // process: the failed write returns EPIPE and the handler drops that record.
  std::signal(SIGPIPE, SIG_IGN);
  // Never destroyed: the worker thread is never joined and may be inside a download or the
  // sender right now, so the process leaves without running destructors under it.
  auto& relay = *new quonserver::Relay;
  int status = 0;
  try {
    quonserver::initquonserver(relay);
    status = quonserver::main(relay, argc, argv);
  } catch (...) {
    // No sender module, or an unusable one: one line naming it and the folders searched.
    status = quonserver::reportFailure(argc > 0 ? argv[0] : nullptr, std::current_exception());
  }
  // Logs were flushed by main/reportFailure.
  std::fflush(nullptr);
  std::_Exit(status);
}
