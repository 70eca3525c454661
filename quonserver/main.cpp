// The executable: initialise the module, then run its command line.
#include "quonserver/command_line.h"
#include "quonserver/module_state.h"

int main(int argc, char** argv) {
  quonserver::initquonserver();
  return quonserver::main(argc, argv);
}
