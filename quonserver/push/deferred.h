// A one-shot result of a remote call: fires once, with the result or with the error,
// and runs the callbacks added with addBoth in order (at once when already fired).
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quonserver/logging/logger_slot.h"

namespace quonserver::push {

// A refusal: the CALLERROR's URI, description and details (null when absent), or an
// error raised by an earlier callback (empty URI).
struct CallFailure {
  std::string errorUri;
  std::string errorDesc;
  nlohmann::json errorDetails;
  std::string str() const;
};

using CallOutcome = std::variant<nlohmann::json, CallFailure>;

inline bool succeeded(const CallOutcome& o) {
  return o.index() == 0;
}

class Deferred {
 public:
  using Callback = std::function<void(const CallOutcome&)>;

  // Errors raised by callbacks are written to `logger`.
  explicit Deferred(const logging::LoggerSlot& logger) : state_(std::make_shared<State>(logger)) {}

  // An exception thrown by a callback is logged and becomes the outcome later callbacks see.
  Deferred& addBoth(Callback callback);
  // Only the first call counts; abandoning the Deferred instead fires nothing.
  void fire(CallOutcome outcome);
  bool fired() const { return state_->outcome.has_value(); }

 private:
  struct State {
    explicit State(const logging::LoggerSlot& l) : logger(l) {}
    const logging::LoggerSlot& logger;
    std::optional<CallOutcome> outcome;
    std::vector<Callback> callbacks;
    bool running = false;
  };
  void runCallbacks();
  std::shared_ptr<State> state_;
};

}  // namespace quonserver::push
