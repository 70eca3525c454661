// SPDX-License-Identifier: Apache-2.0
// The help text argparse printed for the relay's parser, for a given program name and epilog:
// the parser's tests and the executable's tests compare against the same observation.
#pragma once

#include <string>
#include <string_view>

namespace quonserver::testing {

inline std::string usageText(std::string_view prog) {
  return "usage: " + std::string(prog) + " [-h] [--config CONFIG]\n";
}

inline std::string helpText(std::string_view prog, std::string_view epilog) {
  return usageText(prog) +
         "\n"
         "QUON Server\n"
         "\n"
         "optional arguments:\n"
         "  -h, --help       show this help message and exit\n"
         "  --config CONFIG  Configuaration file\n"
         "\n" +
         std::string(epilog) + "\n";
}

}  // namespace quonserver::testing
