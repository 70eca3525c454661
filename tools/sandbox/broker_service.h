// SPDX-License-Identifier: Apache-2.0
// The sandbox's own WebSocket service: upgrades answered under the fault switches (refusal,
// no subprotocol, half-open peers), messages handed to the WAMP broker.
#pragma once

#include "tools/sandbox/fault_switches.h"
#include "tools/sandbox/wamp_broker.h"
#include "tools/sandbox/websocket_service.h"

namespace quonserver::sandbox {

class BrokerService : public WebsocketService {
 public:
  BrokerService(FaultSwitches& faults, WampBroker& broker) : faults_(faults), broker_(broker) {}

  bool stayHalfOpen() override;
  Answer upgrade(const Upgrade& request) override;
  std::string open(WampPeer& peer) override { return broker_.open(peer); }
  void message(const std::string& session, std::string_view text) override {
    broker_.message(session, text);
  }
  void binaryMessage(const std::string& session) override { broker_.binaryMessage(session); }
  void closed(const std::string& session, std::optional<uint16_t>) override {
    broker_.close(session);
  }

 private:
  FaultSwitches& faults_;
  WampBroker& broker_;
};

// True when the comma-separated Sec-WebSocket-Protocol offer names "wamp".
bool offersWamp(std::string_view header);

}  // namespace quonserver::sandbox
