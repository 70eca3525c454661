// SPDX-License-Identifier: Apache-2.0
// What a WebSocket connection asks of whoever serves it: whether to answer at all, how to
// answer the upgrade, and where its messages go. The sandbox answers from its broker and fault
// switches (BrokerService); a test server fills it in to misbehave on purpose. Every call
// comes from the I/O thread that runs the connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/sandbox/wamp_broker.h"

namespace quonserver::sandbox {

class WebsocketService {
 public:
  struct Upgrade {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as received
    std::string offeredProtocols;                              // Sec-WebSocket-Protocol
  };
  struct Answer {
    unsigned refuseStatus = 0;  // non-zero: answer with this status and `refuseBody` instead
    std::string refuseBody;
    std::string subprotocol;  // chosen in the 101; empty: none
  };

  virtual ~WebsocketService() = default;

  // A TCP connection was accepted.
  virtual void accepted() {}
  // True: keep TCP (and TLS) up but never read the upgrade, a half-open peer from the start.
  virtual bool stayHalfOpen() { return false; }
  virtual Answer upgrade(const Upgrade& request) = 0;
  // The WebSocket is open; returns the session id the calls below name it by.
  virtual std::string open(WampPeer& peer) = 0;
  virtual void message(const std::string& session, std::string_view text) = 0;
  virtual void binaryMessage(const std::string& session) = 0;
  virtual void ping(const std::string& /*session*/) {}
  // The connection has ended, once per opened session unless it was frozen; `closeCode` is the
  // code of the peer's close frame when it sent one.
  virtual void closed(const std::string& session, std::optional<uint16_t> closeCode) = 0;
};

}  // namespace quonserver::sandbox
