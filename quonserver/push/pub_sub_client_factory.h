// The push channel's connection factory: makes a PubSubClient for each connection, logs every
// failed or lost connection and schedules the next attempt after the reconnect back-off's next
// delay, which each authentication resets.
#pragma once

#include <memory>

#include "quonserver/module_state.h"
#include "quonserver/push/wamp_client_factory.h"
#include "quonserver/relay_observer.h"
#include "quonserver/settings/push_settings.h"
#include "quonserver/time/back_off.h"

namespace quonserver {

class PubSubClientFactory : public push::WampClientFactory {
 public:
  // Throws std::invalid_argument when `url` is not a usable ws:// or wss:// address. Its
  // sessions and every failed or lost connection are told to `observer`. The back-off starts
  // from `state.retryDelay` and keeps it up to date; `random` spreads it when the settings ask
  // for a jitter (may be null without).
  PubSubClientFactory(const push::PushContext& context, ModuleState& state,
                      settings::PushSettings settings, const std::string& url,
                      RelayObserver& observer = noObserver(), time::RandomSource* random = nullptr);

  void clientConnectionFailed(const std::shared_ptr<push::Connector>& connector,
                              const push::Reason& reason) override;
  void clientConnectionLost(const std::shared_ptr<push::Connector>& connector,
                            const push::Reason& reason) override;

 private:
  void retry(const std::shared_ptr<push::Connector>& connector);

  ModuleState& state_;
  const settings::PushSettings settings_;
  RelayObserver& observer_;
  time::BackOff backOff_;
};

}  // namespace quonserver
