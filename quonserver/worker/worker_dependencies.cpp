// The worker's production wiring: the loaded sender plug-in, real pauses, a real wait on the
// wake flag, and the relay's own stop.
#include "quonserver/worker/worker_dependencies.h"

#include <thread>

#include "quonserver/sender/quon_sender.h"

namespace quonserver {

WorkerDependencies WorkerDependencies::production(std::shared_ptr<const SenderModule> quonpush2,
                                                  std::function<void(int)> requestStop) {
  return {
      .makeSender = [quonpush2](const nlohmann::json& port) -> std::unique_ptr<Sender> {
        return std::make_unique<QUONSender>(quonpush2, port);
      },
      .sleep = [](std::chrono::duration<double> d) { std::this_thread::sleep_for(d); },
      .waitForEvent =
          [](Event& quonEvent, std::optional<std::chrono::duration<double>> timeout) {
            if (timeout)
              quonEvent.waitFor(*timeout);
            else
              quonEvent.wait();
          },
      .requestStop = std::move(requestStop),
      .settings = {},
      .jobFinished = nullptr,
      .passCompleted = nullptr,
  };
}

}  // namespace quonserver
