// Reconnect back-off of the push channel.
#include "quonserver/push/pub_sub_client_factory.h"

#include "quonserver/module_state.h"
#include "quonserver/push/retry_delay.h"
#include "quonserver/reactor.h"

namespace quonserver {

void PubSubClientFactory::clientConnectionFailed(const std::shared_ptr<push::Connector>& connector,
                                                 const push::Reason& reason) {
  logger->debug("clientConnectionFailed: %s", reason.str());
  retry(connector);
}

void PubSubClientFactory::clientConnectionLost(const std::shared_ptr<push::Connector>& connector,
                                               const push::Reason& reason) {
  logger->debug("clientConnectionLost %s", reason.str());
  retry(connector);
}

// The delay grows before it is used, so the first retry already waits the longer delay.
// Nothing is stored or scheduled when a configuration value is missing or not a number.
void PubSubClientFactory::retry(const std::shared_ptr<push::Connector>& connector) {
  const auto& factor = push::configValue("retryDelayFactor");
  const auto& ceiling = push::configValue("retryDelayMax");
  retryDelay = push::nextRetryDelay(retryDelay, factor, ceiling);
  reactor.callLater(retryDelay.get<double>(), [connector] { connector->connect(); });
}

}  // namespace quonserver
