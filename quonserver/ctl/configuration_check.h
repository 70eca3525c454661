// SPDX-License-Identifier: Apache-2.0
// `quonctl check`: every fault start-up would stop on, found without starting anything.
#pragma once

#include <string>
#include <vector>

namespace quonserver::ctl {

struct CheckReport {
  // One line each, as the relay gives it after "quonserver: ".
  std::vector<std::string> faults;
  // Settings that work but look like slips, as the relay logs them.
  std::vector<std::string> warnings;
  // "Sender plug-in: <file> (interface version N)" once the plug-in loaded.
  std::string plugin;
  // The delivery journal the configuration names.
  std::string journal;
};

// Loads the sender plug-in from the relay's search path, then makes start-up's own checks
// (start_up_checks.h) of the configuration at `path`, with the CA file at `caFile`: the logging
// section is tried without opening a file, the journal looked at without being locked or
// created. Sends nothing and starts no sender.
CheckReport checkBeforeStart(const std::string& path, const std::string& caFile);

}  // namespace quonserver::ctl
