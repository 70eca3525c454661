// A fresh module state and reactor for one push test, and helpers that act on the reactor
// while it runs on its own thread.
#pragma once

#include <chrono>
#include <future>

#include "quonserver/module_state.h"
#include "quonserver/push/push_context.h"
#include "quonserver/reactor.h"

namespace quonserver::testing {

class PushWorld {
 public:
  ModuleState state;
  Reactor reactor{state.logger};
  // Read when a factory is made: shorten them before connecting.
  push::PushTimeouts timeouts;

  push::PushContext context() { return {reactor, state.logger, state.cacertPath, timeouts}; }

  // The retry keys most tests use.
  void useRetryKeys(const nlohmann::json& start, const nlohmann::json& factor,
                    const nlohmann::json& max) {
    state.config = Configuration(
        {{"retryDelayStart", start}, {"retryDelayFactor", factor}, {"retryDelayMax", max}}, "");
  }

  // Runs `f` on the reactor thread and returns its result.
  template <class F>
  auto onReactor(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    reactor.callFromThread([&task] { task(); });
    return result.get();
  }

  // Moves the reactor's manual clock and waits until what fell due has run.
  void advanceReactor(double seconds) {
    reactor.advance(std::chrono::duration<double>(seconds));
    onReactor([] { return 0; });
  }
};

}  // namespace quonserver::testing
