// What start-up refuses before it sends anything, written once for the relay and for
// `quonctl check`: the relay stops at the first fault, the check lists them all.
#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "quonserver/settings/settings.h"
#include "quonserver/state/configuration.h"

namespace quonserver {

struct StartUpSteps {
  // Applies the "logging" section (the relay) or tries it without opening a file (the check).
  std::function<void(const nlohmann::json& section)> applyLogging;
  // Runs once logging is up, before the journal and the CA file are looked at: the relay's
  // first records. May be empty.
  std::function<void(const settings::Settings&)> loggingApplied;
  // Takes each fault as the exception start-up ends with; its message is the one line the relay
  // gives. The relay rethrows it, so that the first fault ends start-up.
  std::function<void(std::exception_ptr)> fault;
};

// In start-up's order: loads the configuration at `path` into `config` and reads its keys
// (nothing further is checked when either fails), applies the "logging" section, checks that
// the delivery journal could be locked and opened (creating nothing), and, when the service is
// reached over https, that `caFile` holds certificates, its fault named after the sign-in URL
// as the first request would name it. Returns the settings once the file and its keys are good.
std::optional<settings::Settings> checkStartUp(Configuration& config, const std::string& path,
                                               const std::string& caFile,
                                               const StartUpSteps& steps);

}  // namespace quonserver
