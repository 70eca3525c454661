// The executable: initialise the module, then run its command line.
#include "quonserver/command_line.h"
#include "quonserver/module_state.h"

int main(int argc, char** argv) {
  try {
    quonserver::initquonserver();
  } catch (...) {
    // No sender module, or an unusable one: one line naming it and the folders searched.
    return quonserver::reportFailure(argc > 0 ? argv[0] : nullptr, std::current_exception());
  }
  return quonserver::main(argc, argv);
}
