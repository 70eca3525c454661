// SPDX-License-Identifier: Apache-2.0
// A Beast WebSocket client for the sandbox tests: handshake details, text and binary
// frames, pings, and deadlines on every wait (nothing blocks past the time asked for).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace quonserver::sandbox::testing {

class WampClient {
 public:
  explicit WampClient(std::string caFile = {});  // the CA is needed for wss:// only
  ~WampClient();

  // TCP, TLS for wss://, then the WebSocket handshake; false on any failure.
  bool connect(const std::string& url, bool offerWamp = true,
               std::chrono::milliseconds within = std::chrono::seconds(5));
  unsigned handshakeStatus() const;  // HTTP status of the handshake reply (101 on success)
  std::string subprotocol() const;   // its Sec-WebSocket-Protocol, empty if absent

  void sendText(const std::string& text);
  void sendBinary(const std::string& data);
  void send(const nlohmann::json& message) { sendText(message.dump()); }

  struct Frame {
    bool text = true;
    std::string payload;
  };
  // The next message, or nullopt when none arrives in time or the connection has ended.
  std::optional<Frame> receive(std::chrono::milliseconds within = std::chrono::seconds(3));
  // The next message parsed as JSON; nullopt also when it is binary or not JSON.
  std::optional<nlohmann::json> receiveJson(
      std::chrono::milliseconds within = std::chrono::seconds(3));

  bool closed() const;         // the connection has ended
  unsigned closeCode() const;  // close frame code received, 0 if none
  bool waitClosed(std::chrono::milliseconds within = std::chrono::seconds(3));
  bool ping(std::chrono::milliseconds within);  // true when the pong came back in time

  // WELCOME, then the anonymous authreq/auth exchange; the auth reply (CALLRESULT or
  // CALLERROR), or nullopt when something else happened.
  std::optional<nlohmann::json> welcomeAndAuthenticate();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quonserver::sandbox::testing
