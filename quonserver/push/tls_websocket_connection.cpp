// SPDX-License-Identifier: Apache-2.0
// The push channel's connection for wss://: the WebSocket over TLS.
#include "quonserver/push/beast_websocket_connection.h"

namespace quonserver::push::detail {

std::shared_ptr<WebSocketConnection> openTls(const PushContext& context, const WebSocketUrl& url,
                                             std::weak_ptr<ConnectionObserver> observer) {
  auto c = std::make_shared<BeastConnection<true>>(context, url, std::move(observer));
  c->start();
  return c;
}

}  // namespace quonserver::push::detail
