// SPDX-License-Identifier: Apache-2.0
// Opening a push connection: the kind its URL asks for.
#include "quonserver/push/websocket_connection.h"

#include "quonserver/push/beast_websocket_connection.h"

namespace quonserver::push {

std::shared_ptr<WebSocketConnection> WebSocketConnection::open(
    const PushContext& context, const WebSocketUrl& url,
    std::weak_ptr<ConnectionObserver> observer) {
  return url.secure ? detail::openTls(context, url, std::move(observer))
                    : detail::openPlain(context, url, std::move(observer));
}

}  // namespace quonserver::push
