// The executable: initialise the module, then run its command line.
#include <cstdio>
#include <cstdlib>

#include "quonserver/command_line.h"
#include "quonserver/module_state.h"

int main(int argc, char** argv) {
  int status = 0;
  try {
    quonserver::initquonserver();
    status = quonserver::main(argc, argv);
  } catch (...) {
    // No sender module, or an unusable one: one line naming it and the folders searched.
    status = quonserver::reportFailure(argc > 0 ? argv[0] : nullptr, std::current_exception());
  }
  // The worker thread is never joined and may be inside a download or the sender right now:
  // leave without running destructors under it. Logs were flushed by main/reportFailure.
  std::fflush(nullptr);
  std::_Exit(status);
}
