// The push channel's session: authenticate anonymously (a refusal is recorded, then treated as
// an acceptance), reset the reconnect delay, subscribe to the relay's topic, wake the worker
// once for what was missed while disconnected, and on every event.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "quonserver/module_state.h"
#include "quonserver/push/wamp_cra_client_protocol.h"
#include "quonserver/relay_observer.h"

namespace quonserver {

class PubSubClient : public push::WampCraClientProtocol {
 public:
  // `retryDelayStart`: the reconnect delay each authentication resets to, a JSON number. Tells
  // `observer` when the session is subscribed and of every event.
  PubSubClient(const push::PushContext& context, ModuleState& state,
               nlohmann::json retryDelayStart, RelayObserver& observer)
      : WampCraClientProtocol(context),
        state_(state),
        retryDelayStart_(std::move(retryDelayStart)),
        observer_(observer),
        reactor_(context.reactor) {}

  void onSessionOpen() override;
  // Runs when the authentication ends, accepted or refused alike.
  void onAuthenticated(const push::CallOutcome& ret);
  void onEvent(const std::string& topicUri, const nlohmann::json& event);

 private:
  ModuleState& state_;
  const nlohmann::json retryDelayStart_;
  RelayObserver& observer_;
  Reactor& reactor_;  // its clock times how long the channel was down
};

}  // namespace quonserver
