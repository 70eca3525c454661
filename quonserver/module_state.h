// The relay's module-wide state. Every component reads these at the moment of use,
// never a copy taken earlier, so a rebinding made at start-up is seen everywhere.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <string>

#include "quonserver/event.h"
#include "quonserver/logging/logger.h"

namespace quonserver {

// The logger every component writes to: "quonserver" at first, the root logger after start-up.
class LoggerSlot {
 public:
  logging::Logger* operator->() const { return current_.load(std::memory_order_acquire); }
  logging::Logger& operator*() const { return *current_.load(std::memory_order_acquire); }
  void rebind(logging::Logger& l) { current_.store(&l, std::memory_order_release); }

 private:
  std::atomic<logging::Logger*> current_{&logging::getLogger("quonserver")};
};

inline LoggerSlot logger;
// Reconnect delay in seconds; a JSON number so that integers stay integers. Reactor thread only.
inline nlohmann::json retryDelay = 10;
// The parsed configuration file; null until start-up.
inline nlohmann::json config;
// The path the configuration was read from, for error messages.
inline std::string configPath;
inline std::string topic;
inline std::string cacertPath = "./conf/cacert.pem";
// Never destroyed: the worker may still be waiting on it while the process exits.
inline Event& quonEvent = *new Event;

// Binds the module-wide state to its initial values and loads the sender module.
// Starts no thread, sends nothing and opens no file but the sender module.
void initquonserver();

}  // namespace quonserver
