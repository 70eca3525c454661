// The push channel's session.
#include "quonserver/push/pub_sub_client.h"

namespace quonserver {

void PubSubClient::onSessionOpen() {
  state_.logger->info("Session opened");
  authenticate().addBoth([this](const push::CallOutcome& ret) { onAuthenticated(ret); });
}

void PubSubClient::onAuthenticated(const push::CallOutcome& ret) {
  // A refusal goes on as an acceptance would, but the broker's reason is on record: a broker
  // that then ignores the session otherwise leaves nothing in the log to say why.
  if (const auto* refusal = std::get_if<push::CallFailure>(&ret))
    state_.logger->warning("Authentication refused: %s", refusal->str());
  state_.logger->info("Authenticated");
  reconnect_.reset();
  subscribe(state_.topic, [this](const std::string& topicUri, const nlohmann::json& event) {
    onEvent(topicUri, event);
  });
  state_.pushFailures.succeeded(*state_.logger, reactor_.now(), "subscribed");
  observer_.pushSubscribed();
  // Events published while the channel was down are lost: one list fetch covers them.
  state_.quonEvent.set();
}

void PubSubClient::onEvent(const std::string&, const nlohmann::json&) {
  state_.logger->debug("Event received");
  state_.quonEvent.set();
  observer_.pushEvent();
}

}  // namespace quonserver
