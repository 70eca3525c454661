// SPDX-License-Identifier: Apache-2.0
// The push channel's connection for ws://: the WebSocket straight over TCP.
#include "quonserver/push/beast_websocket_connection.h"

namespace quonserver::push::detail {

std::shared_ptr<WebSocketConnection> openPlain(const PushContext& context, const WebSocketUrl& url,
                                               std::weak_ptr<ConnectionObserver> observer) {
  auto c = std::make_shared<BeastConnection<false>>(context, url, std::move(observer));
  c->start();
  return c;
}

}  // namespace quonserver::push::detail
