// The push channel's connection factory: logs every failed or lost connection and
// schedules the next attempt after a delay that grows up to a configured ceiling.
#pragma once

#include <memory>

#include "quonserver/push/wamp_client_factory.h"

namespace quonserver {

class PubSubClientFactory : public push::WampClientFactory {
 public:
  using push::WampClientFactory::WampClientFactory;

  void clientConnectionFailed(const std::shared_ptr<push::Connector>& connector,
                              const push::Reason& reason) override;
  void clientConnectionLost(const std::shared_ptr<push::Connector>& connector,
                            const push::Reason& reason) override;

 private:
  void retry(const std::shared_ptr<push::Connector>& connector);
};

}  // namespace quonserver
