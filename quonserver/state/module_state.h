// The relay's module-wide state, as one object. Components hold a reference to it (or to the
// part they use) and read it at the moment of use, never a copy taken earlier, so a rebinding
// made at start-up is seen everywhere. The executable has one; each test builds its own.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "quonserver/base/event.h"
#include "quonserver/base/guarded.h"
#include "quonserver/logging/failure_streak.h"
#include "quonserver/logging/logger_slot.h"
#include "quonserver/settings/settings.h"
#include "quonserver/state/configuration.h"

namespace quonserver {

struct ModuleState {
  // Every component writes here: "quonserver" at first, the root logger after start-up.
  logging::LoggerSlot logger{logging::getLogger("quonserver")};
  // Reconnect delay in seconds; a JSON number so that integers stay integers. The reactor thread
  // writes it (also while it stops); a Python sender may read it from its own thread at any time.
  Guarded<nlohmann::json> retryDelay{10};
  // Failed and lost connections since the push session was last subscribed. Reactor thread only.
  logging::FailureStreak pushFailures{"Push channel"};
  // The parsed configuration file as it was read; null until start-up.
  Configuration config;
  // What start-up read from it; the composition root hands each component its own part.
  settings::Settings settings;
  std::string topic;
  std::string cacertPath = "./conf/cacert.pem";
  // Set by the push channel on every event; the worker clears it and waits on it.
  Event quonEvent;
};

}  // namespace quonserver
