// SPDX-License-Identifier: Apache-2.0
// Which delivery journal an operator's command means: the one the relay would use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quonserver::ctl {

// `journal` when given; otherwise the "journal" of the configuration file at `config` (or its
// default path), read and checked as the relay reads it, relative to the working directory as
// the relay takes it. Throws CtlError naming the file and key when the configuration cannot be
// used.
std::filesystem::path journalLocation(const std::optional<std::string>& journal,
                                      const std::string& config);

}  // namespace quonserver::ctl
