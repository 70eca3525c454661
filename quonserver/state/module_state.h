// SPDX-License-Identifier: Apache-2.0
// The relay's module-wide state, as one object: what every component shares (the logger, the wake
// flag) and what hosts read (the configuration, the topic, the reconnect delay, the CA bundle).
// Components hold a reference to it (or to the part they use) and read it at the moment of use,
// never a copy taken earlier, so a rebinding made at start-up is seen everywhere. The executable
// has one; each test builds its own.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "quonserver/base/event.h"
#include "quonserver/base/guarded.h"
#include "quonserver/logging/logger_slot.h"
#include "quonserver/state/configuration.h"

namespace quonserver {

struct ModuleState {
  // Every component writes here: "quonserver" at first, the root logger after start-up.
  logging::LoggerSlot logger{logging::getLogger("quonserver")};
  // Reconnect delay in seconds; a JSON number so that integers stay integers. The reactor thread
  // writes it (also while it stops); a Python sender may read it from its own thread at any time.
  Guarded<nlohmann::json> retryDelay{10};
  // The parsed configuration file as it was read; null until start-up.
  Configuration config;
  std::string topic;
  std::string cacertPath = "./conf/cacert.pem";
  // Set by the push channel on every event; the worker clears it and waits on it.
  Event quonEvent;
};

}  // namespace quonserver
