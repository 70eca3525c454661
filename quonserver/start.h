// The start-up sequence: from a parsed command line to a running relay.
#pragma once

#include <string>

namespace quonserver {

// The parsed command line.
struct Parms {
  std::string config = "conf/quonserver.json";
};

// Runs the relay until it is stopped; throws when start-up fails.
void start(const Parms& parms);

}  // namespace quonserver
