// The push channel's session.
#include "quonserver/push/pub_sub_client.h"

#include "quonserver/module_state.h"
#include "quonserver/push/retry_delay.h"

namespace quonserver {

void PubSubClient::onSessionOpen() {
  logger->info("Session opened");
  authenticate().addBoth([this](const push::CallOutcome& ret) { onAuthenticated(ret); });
}

void PubSubClient::onAuthenticated(const push::CallOutcome&) {
  logger->info("Authenticated");
  retryDelay = push::configValue("retryDelayStart");
  subscribe(topic, [this](const std::string& topicUri, const nlohmann::json& event) {
    onEvent(topicUri, event);
  });
}

void PubSubClient::onEvent(const std::string&, const nlohmann::json&) {
  logger->debug("Event received");
  quonEvent.set();
}

}  // namespace quonserver
