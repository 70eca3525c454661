// SPDX-License-Identifier: Apache-2.0
// WAMP v1 broker logic: sessions, PREFIX/CURIEs, anonymous WAMP-CRA, subscriptions and
// publishing. Free of I/O: connections talk to it through WampPeer. Single-threaded:
// the sandbox only calls it on its I/O thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>

#include "tools/sandbox/fault_switches.h"
#include "tools/sandbox/sandbox.h"

namespace quonserver::sandbox {

// One open WebSocket connection as the broker sees it.
class WampPeer {
 public:
  virtual ~WampPeer() = default;
  virtual void sendText(std::string message) = 0;
  virtual void sendBinary(std::string message) = 0;
  // Starts the closing handshake with `code` and `reason`.
  virtual void close(uint16_t code, std::string reason) = 0;
  // Ends the connection because the peer broke the protocol (close code 1002).
  virtual void protocolError(std::string reason) = 0;
  // Ends the TCP connection without a close frame.
  virtual void drop() = 0;
  // Stops reading and writing but keeps TCP open: a half-open peer as seen from the client.
  virtual void freeze() = 0;
};

class WampBroker {
 public:
  explicit WampBroker(FaultSwitches& faults, std::string serverIdent = "quonserver-sandbox/1");

  // A new connection; sends WELCOME unless switched off. Returns its session id.
  std::string open(WampPeer& peer);
  void message(const std::string& sessionId, std::string_view text);
  void binaryMessage(const std::string& sessionId);
  void close(const std::string& sessionId);

  // EVENT to every authenticated session subscribed to `topic`, except `publisher` when given.
  // Returns the number of sessions reached.
  std::size_t publish(const std::string& topic, const nlohmann::json& event,
                      const std::string& publisher = {}, const std::set<std::string>& exclude = {},
                      const std::set<std::string>* eligible = nullptr);

  void dropAll();
  void freezeAll();  // every open session goes half-open and leaves the broker
  WampStats stats() const;

  static constexpr std::string_view kAuthReq = "http://api.wamp.ws/procedure#authreq";
  static constexpr std::string_view kAuth = "http://api.wamp.ws/procedure#auth";
  static constexpr std::string_view kErrorBase = "http://api.wamp.ws/error#";

 private:
  struct Session {
    WampPeer* peer = nullptr;
    std::map<std::string, std::string> prefixes;
    std::set<std::string> topics;
    bool authRequested = false;
    bool authenticated = false;
  };

  void call(Session& s, const std::string& id, const nlohmann::json& msg);
  void callResult(Session& s, const std::string& callId, const nlohmann::json& result);
  void callError(Session& s, const std::string& callId, std::string_view error,
                 const std::string& description);
  std::string expand(const Session& s, const std::string& uri) const;
  std::string newSessionId();

  FaultSwitches& faults_;
  std::string serverIdent_;
  std::map<std::string, Session> sessions_;
  std::mt19937_64 random_{std::random_device{}()};
  WampStats totals_;
};

}  // namespace quonserver::sandbox
