// SPDX-License-Identifier: Apache-2.0
// `quonctl check [--config FILE]`: one line per fault on standard output, status 1 if any.
#include "quonserver/ctl/check_command.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>
#include <string>

#include "quonserver/ctl/configuration_check.h"
#include "quonserver/state/configuration.h"
#include "quonserver/state/module_state.h"

namespace quonserver::ctl {

void addCheckCommand(CLI::App& app) {
  struct Options {
    std::string config{kDefaultConfigPath};
  };
  auto options = std::make_shared<Options>();
  CLI::App* check = app.add_subcommand(
      "check", "Check a configuration as the relay's start-up would, starting nothing");
  check->add_option("--config", options->config, "The configuration file")->capture_default_str();
  check->callback([options] {
    // The CA file is where the relay looks for it, from the same working directory.
    const CheckReport report = checkBeforeStart(options->config, ModuleState{}.cacertPath);
    for (const auto& warning : report.warnings) std::cout << "warning: " << warning << '\n';
    for (const auto& fault : report.faults) std::cout << fault << '\n';
    if (!report.faults.empty()) {
      std::cout.flush();
      throw CLI::RuntimeError(1);
    }
    std::cout << options->config << ": the relay would start with it; " << report.plugin
              << "; delivery journal " << report.journal << '\n';
  });
}

}  // namespace quonserver::ctl
