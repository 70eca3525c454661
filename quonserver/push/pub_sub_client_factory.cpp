// Reconnect back-off of the push channel.
#include "quonserver/push/pub_sub_client_factory.h"

#include "quonserver/push/pub_sub_client.h"

namespace quonserver {

// The back-off starts from state_.retryDelay, and its callback writes each new delay back there.
// The lambda captures this, so the factory must outlive the back-off's use of it.
PubSubClientFactory::PubSubClientFactory(const push::PushContext& context, ModuleState& state,
                                         settings::PushSettings settings, const std::string& url,
                                         RelayObserver& observer, time::RandomSource* random)
    : WampClientFactory(context, url),
      state_(state),
      settings_(std::move(settings)),
      observer_(observer),
      backOff_({settings_.retryDelayStart, settings_.retryDelayFactor, settings_.retryDelayMax,
                settings_.retryDelayJitter},
               random, state_.retryDelay.load(),
               [this](const nlohmann::json& delay) { state_.retryDelay.store(delay); }) {
  // Every connection gets a new PubSubClient that shares backOff_. An authentication in any
  // session therefore resets the delay that this factory's next retry uses.
  protocol = [this](const push::PushContext& c) {
    return std::make_unique<PubSubClient>(c, state_, backOff_, observer_);
  };
}

// Both handlers log the reason, count it in the failure streak on the reactor clock, tell the
// observer, and only then schedule the retry. If the streak or the observer throws, no retry is
// scheduled.
void PubSubClientFactory::clientConnectionFailed(const std::shared_ptr<push::Connector>& connector,
                                                 const push::Reason& reason) {
  state_.logger->debug("clientConnectionFailed: %s", reason.str());
  state_.pushFailures.failed(*state_.logger, context().reactor.now(), reason.str());
  observer_.pushLost(reason.str());
  retry(connector);
}

void PubSubClientFactory::clientConnectionLost(const std::shared_ptr<push::Connector>& connector,
                                               const push::Reason& reason) {
  state_.logger->debug("clientConnectionLost %s", reason.str());
  state_.pushFailures.failed(*state_.logger, context().reactor.now(), reason.str());
  observer_.pushLost(reason.str());
  retry(connector);
}

// The delay grows before it is used, so the first retry already waits the longer delay.
void PubSubClientFactory::retry(const std::shared_ptr<push::Connector>& connector) {
  // The connector is captured by shared_ptr, which keeps it alive until the delayed connect runs.
  context().reactor.callLater(backOff_.next().count(), [connector] { connector->connect(); });
}

}  // namespace quonserver
