// Test helpers that act on the module-wide reactor while it runs on its own thread.
#pragma once

#include <chrono>
#include <future>

#include "quonserver/reactor.h"

namespace quonserver::testing {

// Runs `f` on the reactor thread and returns its result.
template <class F>
auto onReactor(F f) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  reactor.callFromThread([&task] { task(); });
  return result.get();
}

// Moves the reactor's manual clock and waits until what fell due has run.
inline void advanceReactor(double seconds) {
  reactor.advance(std::chrono::duration<double>(seconds));
  onReactor([] { return 0; });
}

}  // namespace quonserver::testing
