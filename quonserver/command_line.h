// The relay's command line, parsed exactly as the original argparse parser did.
#pragma once

namespace quonserver {

// Parses the command line and runs the relay; returns the process's exit status.
int main(int argc, char** argv);

}  // namespace quonserver
