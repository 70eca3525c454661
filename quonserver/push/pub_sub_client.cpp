// The push channel's session.
#include "quonserver/push/pub_sub_client.h"

namespace quonserver {

void PubSubClient::onSessionOpen() {
  state_.logger->info("Session opened");
  authenticate().addBoth([this](const push::CallOutcome& ret) { onAuthenticated(ret); });
}

void PubSubClient::onAuthenticated(const push::CallOutcome&) {
  state_.logger->info("Authenticated");
  state_.retryDelay = state_.config.value("retryDelayStart");
  subscribe(state_.topic, [this](const std::string& topicUri, const nlohmann::json& event) {
    onEvent(topicUri, event);
  });
  if (state_.pushObserver) state_.pushObserver->subscribed();
}

void PubSubClient::onEvent(const std::string&, const nlohmann::json&) {
  state_.logger->debug("Event received");
  state_.quonEvent.set();
  if (state_.pushObserver) state_.pushObserver->eventReceived();
}

}  // namespace quonserver
