// SPDX-License-Identifier: Apache-2.0
// The journal's path, by the relay's own reading of its configuration.
#include "quonserver/ctl/journal_location.h"

#include <exception>

#include "quonserver/ctl/operator_journal.h"
#include "quonserver/settings/parse_settings.h"
#include "quonserver/state/configuration.h"

namespace quonserver::ctl {

std::filesystem::path journalLocation(const std::optional<std::string>& journal,
                                      const std::string& config) {
  if (journal) return *journal;
  try {
    Configuration file;
    file.load(config);
    return settings::parseSettings(file.json(), file.path()).journal.path;
  } catch (const std::exception& e) {
    throw CtlError(std::string(e.what()) + " (--journal names the journal without it)");
  }
}

}  // namespace quonserver::ctl
