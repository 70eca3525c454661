// SPDX-License-Identifier: Apache-2.0
// WebSocket over TLS (wss://); the session is in websocket_session.h.
#include "tools/sandbox/websocket_server.h"

#include "tools/sandbox/websocket_session.h"

namespace quonserver::sandbox {

void serveSecureWebsocket(boost::asio::ip::tcp::socket socket, ServerContext& context) {
  startSession(
      context.connections,
      std::make_shared<websocket_session::WebsocketSession<TlsStream>>(std::move(socket), context));
}

}  // namespace quonserver::sandbox
