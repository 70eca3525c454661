// Placeholder until the command-line parser lands.
#include "quonserver/command_line.h"

#include <cstdio>

namespace quonserver {

int main(int, char**) {
  std::puts("usage: quonserver [-h] [--config CONFIG]");
  return 0;
}

}  // namespace quonserver
