// The worker's production wiring: the loaded sender plug-in, real pauses, a real wait on the
// wake flag, and the relay's own stop.
#include "quonserver/worker/worker_dependencies.h"

#include <condition_variable>
#include <mutex>

#include "quonserver/sender/quon_sender.h"

namespace quonserver {

WorkerDependencies WorkerDependencies::production(std::shared_ptr<const SenderModule> quonpush2,
                                                  std::function<void(int)> requestStop) {
  return {
      .makeSender = [quonpush2](const nlohmann::json& port) -> std::unique_ptr<Sender> {
        return std::make_unique<QUONSender>(quonpush2, port);
      },
      .sleep =
          [](std::chrono::duration<double> d, std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any never;
            std::unique_lock lock(mutex);
            never.wait_for(lock, stop, d, [] { return false; });
          },
      .waitForEvent =
          [](Event& quonEvent, std::optional<std::chrono::duration<double>> timeout,
             std::stop_token stop) {
            if (timeout)
              quonEvent.waitFor(*timeout, stop);
            else
              quonEvent.wait(stop);
          },
      .requestStop = std::move(requestStop),
      .settings = {},
  };
}

}  // namespace quonserver
