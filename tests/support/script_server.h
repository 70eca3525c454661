// SPDX-License-Identifier: Apache-2.0
// A small scripted WebSocket server for wire tests of the push channel: by default a
// WAMP broker that welcomes, answers the anonymous authentication and records what it
// is sent; every step can be told to misbehave. It runs the sandbox's own listener and
// WebSocket session with a scripted service behind them, on its own thread; all methods
// are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quonserver::testing {

struct ServerTls {
  std::string certificatePem;
  std::string privateKeyPem;
};

class ScriptServer {
 public:
  enum class Cra { accept, refuseAuthreq, refuseAuth, ignore };
  friend void PrintTo(Cra cra, std::ostream* os) {
    constexpr const char* names[] = {"accept", "refuseAuthreq", "refuseAuth", "ignore"};
    *os << names[static_cast<int>(cra)];
  }
  struct Options {
    std::optional<ServerTls> tls;
    std::string subprotocol = "wamp";  // chosen in the 101; empty: none
    unsigned refuseStatus = 0;         // non-zero: answer the upgrade with this status
    std::optional<std::string> welcome = std::string(R"([0,"sid-1",1,"script/1"])");
    Cra cra = Cra::accept;
    // Stop reading (so pings go unanswered) once the client has subscribed.
    bool silentAfterSubscribe = false;
    uint16_t port = 0;  // 0: any free port
  };
  struct Handshake {
    std::map<std::string, std::string> headers;  // lower-case names
    std::string target;
  };
  struct Stats {
    std::size_t accepted = 0;    // TCP connections
    std::size_t handshakes = 0;  // WebSocket handshakes completed
    std::size_t open = 0;        // connections open now
    std::size_t pingsSeen = 0;   // pings received from clients
    std::vector<uint16_t> closeCodesReceived;
  };

  explicit ScriptServer(Options options);
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  uint16_t port() const;
  std::string url(const std::string& host = "127.0.0.1") const;
  // Stops listening and drops every connection; start() listens again on the same port.
  void stop();
  void start();
  void setOptions(const Options& options);

  // Every text message received, in order, across connections.
  std::vector<std::string> received() const;
  std::vector<Handshake> handshakes() const;
  Stats stats() const;

  // On every open connection.
  void sendText(const std::string& text);
  void sendBinary(const std::string& bytes);
  void close(uint16_t code);
  void drop();  // TCP close, no close frame

  // Polls `condition` until it holds or `limit` passes; true when it held.
  static bool waitUntil(const std::function<bool()>& condition,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quonserver::testing
