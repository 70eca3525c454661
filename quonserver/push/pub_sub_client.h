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
#include "quonserver/time/back_off.h"

namespace quonserver {

class PubSubClient : public push::WampCraClientProtocol {
 public:
  // `reconnect`: the factory's back-off, which each authentication resets. Tells `observer`
  // when the session is subscribed and of every event.
  PubSubClient(const push::PushContext& context, ModuleState& state, time::BackOff& reconnect,
               RelayObserver& observer)
      : WampCraClientProtocol(context),
        state_(state),
        reconnect_(reconnect),
        observer_(observer),
        reactor_(context.reactor) {}

  void onSessionOpen() override;
  // Runs when the authentication ends, accepted or refused alike.
  void onAuthenticated(const push::CallOutcome& ret);
  void onEvent(const std::string& topicUri, const nlohmann::json& event);

 private:
  ModuleState& state_;
  time::BackOff& reconnect_;
  RelayObserver& observer_;
  Reactor& reactor_;  // its clock times how long the channel was down
};

}  // namespace quonserver
