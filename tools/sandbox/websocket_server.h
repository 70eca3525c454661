// SPDX-License-Identifier: Apache-2.0
// WebSocket over ws:// or wss:// on an accepted connection, for whatever WebsocketService the
// context names (the sandbox's broker, or a test's scripted server). Runs on the I/O thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "tools/sandbox/servers.h"

namespace quonserver::sandbox {

// Reads the upgrade on `socket`, lets the context's service accept or refuse it, then carries
// messages both ways until either side closes or stop() closes it. ws://
void serveWebsocket(boost::asio::ip::tcp::socket socket, ServerContext& context);
// The same over TLS (wss://).
void serveSecureWebsocket(boost::asio::ip::tcp::socket socket, ServerContext& context);

}  // namespace quonserver::sandbox
