// SPDX-License-Identifier: Apache-2.0
// Upgrade answers under the fault switches.
#include "tools/sandbox/broker_service.h"

namespace quonserver::sandbox {

// Answers WebSocket upgrades under the current fault switches. A refusal yields a 403 with a text
// body; otherwise the upgrade goes ahead and selects "wamp" only when omitSubprotocol is off and
// the client offered it. offersWamp trims spaces around each comma-separated token, so "chat,
// wamp" matches but "wamp2" does not.
bool offersWamp(std::string_view header) {
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view token = header.substr(0, comma);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    if (token == "wamp") return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

bool BrokerService::stayHalfOpen() {
  return faults_.get().silent;
}

WebsocketService::Answer BrokerService::upgrade(const Upgrade& request) {
  // One snapshot of the switches, so both checks below see the same settings.
  Faults faults = faults_.get();
  if (faults.refuseWebsocket) return {403, "WebSocket refused\n", {}};
  bool selectWamp = !faults.omitSubprotocol && offersWamp(request.offeredProtocols);
  return {0, {}, selectWamp ? "wamp" : ""};
}

}  // namespace quonserver::sandbox
