// SPDX-License-Identifier: Apache-2.0
// WebSocket over plain TCP (ws://); the session is in websocket_session.h.
#include "tools/sandbox/websocket_server.h"

#include "tools/sandbox/websocket_session.h"

namespace quonserver::sandbox {

void serveWebsocket(boost::asio::ip::tcp::socket socket, ServerContext& context) {
  startSession(context.connections,
               std::make_shared<websocket_session::WebsocketSession<boost::beast::tcp_stream>>(
                   std::move(socket), context));
}

}  // namespace quonserver::sandbox
