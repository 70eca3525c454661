// SPDX-License-Identifier: Apache-2.0
// Listening sockets and the connections they accept: HTTPS (REST), plain HTTP (admin),
// ws:// and wss:// (whatever WebsocketService the context names: the sandbox's broker, or a
// test's scripted server). Everything here runs on one I/O thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tools/sandbox/http_exchange.h"
#include "tools/sandbox/websocket_service.h"

namespace quonserver::sandbox {

// Something stop() must be able to close.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void shutdownNow() = 0;
};

// Every live connection, so that stop() can close them all; frozen (half-open) ones are
// also kept alive here, since no pending operation holds them any more.
class ConnectionSet {
 public:
  void add(const std::shared_ptr<Closable>& connection);
  void keepAlive(std::shared_ptr<Closable> connection);
  void closeAll();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Closable>> live_;
  std::vector<std::shared_ptr<Closable>> held_;
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

struct ServerContext {
  boost::asio::io_context& ioc;
  boost::asio::ssl::context& tls;
  WebsocketService& websocket;
  HttpHandler rest;
  HttpHandler admin;
  ConnectionSet connections;
};

enum class ListenerKind { https, admin, ws, wss };

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Binds and listens at once; throws std::runtime_error naming the address on failure.
  Listener(ServerContext& context, ListenerKind kind, const boost::asio::ip::tcp::endpoint& at);
  uint16_t port() const { return port_; }
  void run();
  void close();

 private:
  void accept();

  ServerContext& context_;
  ListenerKind kind_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
};

}  // namespace quonserver::sandbox
