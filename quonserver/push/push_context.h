// SPDX-License-Identifier: Apache-2.0
// What the push library needs from the relay, each part read at the moment of use: the reactor
// it runs on, the logger it writes to, the CA bundle that wss:// trusts besides the system's,
// and the deadlines of each phase.
#pragma once

#include <string>

#include "quonserver/logging/logger_slot.h"
#include "quonserver/push/push_timeouts.h"
#include "quonserver/reactor/reactor.h"

namespace quonserver::push {

struct PushContext {
  Reactor& reactor;
  const logging::LoggerSlot& logger;
  const std::string& cacertPath;
  PushTimeouts timeouts = {};
};

}  // namespace quonserver::push
