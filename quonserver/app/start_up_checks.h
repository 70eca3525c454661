// SPDX-License-Identifier: Apache-2.0
// What start-up refuses before it sends anything, written once for the relay and for
// `quonctl check`: the relay stops at the first fault, the check lists them all.
#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "quonserver/settings/parse_settings.h"
#include "quonserver/state/configuration.h"

namespace quonserver {

// Takes each fault as the exception start-up ends with; its message is the one line the relay
// gives. The relay rethrows it, so that the first fault ends start-up.
using StartUpFault = std::function<void(std::exception_ptr)>;

// Start-up's first checks: loads the configuration at `path` into `config` and reads its keys,
// then hands the "logging" section to `applyLogging` (dictConfig for the relay, its trial for the
// check). Returns the settings once the file and its keys are good; nullopt, with nothing more
// done, when either failed.
std::optional<settings::ParsedSettings> checkConfiguration(
    Configuration& config, const std::string& path,
    const std::function<void(const nlohmann::json& section)>& applyLogging,
    const StartUpFault& fault);

// Whether the delivery journal could be locked and opened (journal::checkJournalUsable):
// creates nothing; made before the relay takes the journal's lock.
void checkJournalFolder(const settings::Settings& settings, const StartUpFault& fault);

// When the service is reached over https, whether `caFile` holds certificates; its fault is
// named after the sign-in URL, as the first request would name it. Made once the journal is
// locked, before the first request.
void checkCaFile(const settings::Settings& settings, const std::string& caFile,
                 const StartUpFault& fault);

}  // namespace quonserver
