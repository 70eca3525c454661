// The push channel's connection factory: makes a PubSubClient for each connection, logs every
// failed or lost connection and schedules the next attempt after a delay that grows by the
// configured factor up to the configured ceiling.
#pragma once

#include <memory>

#include "quonserver/module_state.h"
#include "quonserver/push/wamp_client_factory.h"
#include "quonserver/settings/push_settings.h"
#include "quonserver/relay_observer.h"

namespace quonserver {

class PubSubClientFactory : public push::WampClientFactory {
 public:
  // Throws std::invalid_argument when `url` is not a usable ws:// or wss:// address. Its
  // sessions and every failed or lost connection are told to `observer`.
  PubSubClientFactory(const push::PushContext& context, ModuleState& state,
                      settings::PushSettings settings, const std::string& url,
                      RelayObserver& observer = noObserver());

  void clientConnectionFailed(const std::shared_ptr<push::Connector>& connector,
                              const push::Reason& reason) override;
  void clientConnectionLost(const std::shared_ptr<push::Connector>& connector,
                            const push::Reason& reason) override;

 private:
  void retry(const std::shared_ptr<push::Connector>& connector);

  ModuleState& state_;
  const settings::PushSettings settings_;
  RelayObserver& observer_;
};

}  // namespace quonserver
