// SPDX-License-Identifier: Apache-2.0
// The options that say which delivery journal a command works on, shared by jobs and release.
#pragma once

#include <CLI/App.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "quonserver/ctl/journal_location.h"
#include "quonserver/state/configuration.h"

namespace quonserver::ctl {

struct JournalOptions {
  std::string config{kDefaultConfigPath};
  std::optional<std::string> journal;

  void addTo(CLI::App& command) {
    command.add_option("--config", config, "The relay's configuration, which names the journal")
        ->capture_default_str();
    command.add_option("--journal", journal, "The delivery journal itself");
  }
  std::filesystem::path location() const { return journalLocation(journal, config); }
};

}  // namespace quonserver::ctl
