// SPDX-License-Identifier: Apache-2.0
// What a WAMP session needs from the connection under it: send one text message, and
// drop the connection. The WebSocket connection implements it; tests use a fake.
#pragma once

#include <string>

namespace quonserver::push {

class WampTransport {
 public:
  virtual ~WampTransport() = default;
  // Queues one text message; sent as one frame, in order.
  virtual void sendText(std::string message) = 0;
  // Drops the connection without a close handshake. The session's connectionLost
  // follows on a later turn of the reactor, never inside this call; `why` becomes the
  // reason the factory is given.
  virtual void abort(std::string why) = 0;
};

}  // namespace quonserver::push
