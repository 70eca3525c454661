// SPDX-License-Identifier: Apache-2.0
// The worker's production wiring: the loaded sender plug-in, the relay's time source for its
// pauses and its wait on the wake flag, and the relay's own stop.
#include "quonserver/worker/worker_dependencies.h"

#include "quonserver/sender/quon_sender.h"

namespace quonserver {

WorkerDependencies WorkerDependencies::production(std::shared_ptr<const SenderModule> quonpush2,
                                                  time::TimeSource& time,
                                                  time::RandomSource& random,
                                                  std::function<void(int)> requestStop) {
  return {
      .makeSender = [quonpush2](const nlohmann::json& port) -> std::unique_ptr<Sender> {
        return std::make_unique<QUONSender>(quonpush2, port);
      },
      .time = &time,
      .random = &random,
      .requestStop = std::move(requestStop),
      .settings = {},
  };
}

}  // namespace quonserver
