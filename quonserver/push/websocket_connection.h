// SPDX-License-Identifier: Apache-2.0
// One client WebSocket connection for a WAMP session: resolve, TCP connect, TLS for
// wss://, the opening handshake offering "wamp", then text messages both ways, with a
// deadline on every phase and a ping when the server has gone quiet.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "quonserver/push/push_context.h"
#include "quonserver/push/wamp_transport.h"
#include "quonserver/push/websocket_url.h"

namespace quonserver::push {

// Told what happens to a connection; every call on the reactor thread.
class ConnectionObserver {
 public:
  virtual ~ConnectionObserver() = default;
  // The attempt ended before a TCP connection stood (resolve, connect, its deadline).
  virtual void connectionFailed(const std::string& reason) = 0;
  // The handshake is done and the server chose "wamp"; messages may flow.
  virtual void connectionOpen(WampTransport& transport) = 0;
  virtual void textReceived(std::string_view text) = 0;
  virtual void binaryReceived() = 0;
  // A connection that had reached TCP ended, at whatever later step and for whatever cause.
  virtual void connectionLost(const std::string& reason) = 0;
};

class WebSocketConnection : public WampTransport {
 public:
  // Starts connecting on the reactor's io_context; no callback runs inside this call.
  // While the observer is gone the connection drops itself.
  static std::shared_ptr<WebSocketConnection> open(const PushContext& context,
                                                   const WebSocketUrl& url,
                                                   std::weak_ptr<ConnectionObserver> observer);
};

// Incoming messages above this size close the connection with code 1009.
inline constexpr std::size_t maxIncomingMessage = 16 * 1024 * 1024;

}  // namespace quonserver::push
