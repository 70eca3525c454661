// Deferred results of remote calls.
#include "quonserver/push/deferred.h"

#include <exception>

namespace quonserver::push {

// An empty URI leaves just the description; non-null details follow as their JSON dump, so URI
// "u", description "d" and details {"a":1} give u: d {"a":1}.
std::string CallFailure::str() const {
  std::string s = errorUri.empty() ? errorDesc : errorUri + ": " + errorDesc;
  if (!errorDetails.is_null()) s += " " + errorDetails.dump();
  return s;
}

// A callback added while callbacks are running is not run from here: the running loop takes it
// from the queue in its turn, so the order of addition holds.
Deferred& Deferred::addBoth(Callback callback) {
  state_->callbacks.push_back(std::move(callback));
  if (fired() && !state_->running) runCallbacks();
  return *this;
}

void Deferred::fire(CallOutcome outcome) {
  if (fired()) return;
  state_->outcome = std::move(outcome);
  runCallbacks();
}

// Callbacks are taken from the front one at a time, so those appended during the loop still run. A
// replaced outcome is what every later callback receives.
void Deferred::runCallbacks() {
  auto state = state_;  // a callback may drop the last other reference
  state->running = true;
  while (!state->callbacks.empty()) {
    auto callback = std::move(state->callbacks.front());
    state->callbacks.erase(state->callbacks.begin());
    try {
      callback(*state->outcome);
    } catch (const std::exception& e) {
      state->logger->exception("Unhandled error in Deferred:");
      state->outcome = CallFailure{"", e.what(), nullptr};
    } catch (...) {
      state->logger->exception("Unhandled error in Deferred:");
      state->outcome = CallFailure{"", "unknown exception", nullptr};
    }
  }
  state->running = false;
}

}  // namespace quonserver::push
