// SPDX-License-Identifier: Apache-2.0
// The version is the build's, the same the relay names in its first INFO record.
#include "quonserver/ctl/version_command.h"

#include <CLI/CLI.hpp>

#include <iostream>

namespace quonserver::ctl {

void addVersionCommand(CLI::App& app) {
  app.add_subcommand("version", "Print the version")->callback([] {
    std::cout << "quonctl " << QUON_VERSION << '\n';
  });
}

}  // namespace quonserver::ctl
