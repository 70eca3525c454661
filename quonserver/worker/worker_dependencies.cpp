// The worker's production wiring: the loaded sender plug-in, real pauses, quonEvent, and the
// relay's own stop.
#include "quonserver/worker/worker_dependencies.h"

#include <thread>

#include "quonserver/module_state.h"
#include "quonserver/quon_sender.h"
#include "quonserver/shutdown.h"

namespace quonserver {

WorkerDependencies WorkerDependencies::production() {
  return {
      .makeSender = [](const nlohmann::json& port) { return makeQuonSender(port); },
      .sleep = [](std::chrono::duration<double> d) { std::this_thread::sleep_for(d); },
      .waitForEvent = [] { quonEvent.wait(); },
      .requestStop = [](int exitStatus) { quonserver::requestStop(exitStatus); },
  };
}

}  // namespace quonserver
