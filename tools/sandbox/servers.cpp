// SPDX-License-Identifier: Apache-2.0
// Listening sockets, and the set of live connections that stop() closes. What is spoken on an
// accepted connection lives in http_server.* and websocket_server.* (websocket_session.h).
#include "tools/sandbox/servers.h"

#include <boost/beast/core/error.hpp>

#include <stdexcept>
#include <string>

#include "tools/sandbox/http_server.h"
#include "tools/sandbox/websocket_server.h"

namespace quonserver::sandbox {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Only a weak reference is stored, so the set never keeps a finished session alive. Expired
// entries are pruned on every add, which keeps the list from growing by one entry for each
// connection ever accepted.
void ConnectionSet::add(const std::shared_ptr<Closable>& connection) {
  std::lock_guard lock(mutex_);
  std::erase_if(live_, [](const auto& w) { return w.expired(); });
  live_.push_back(connection);
}

// A strong reference, released only by closeAll(). It is the one thing that keeps alive a
// connection that no pending operation refers to any more.
void ConnectionSet::keepAlive(std::shared_ptr<Closable> connection) {
  std::lock_guard lock(mutex_);
  held_.push_back(std::move(connection));
}

// Strong references are collected under the lock and shutdownNow() runs after it is released, so
// no connection's shutdown code runs with the mutex held.
void ConnectionSet::closeAll() {
  std::vector<std::shared_ptr<Closable>> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& w : live_)
      if (auto c = w.lock()) all.push_back(std::move(c));
    live_.clear();
    // Held entries are moved out and the vector is cleared, so after closeAll() the set owns
    // nothing. Each connection then lives only as long as `all` or its own pending operations.
    for (auto& c : held_) all.push_back(std::move(c));
    held_.clear();
  }
  for (auto& c : all) c->shutdownNow();
}

Listener::Listener(ServerContext& context, ListenerKind kind, const tcp::endpoint& at)
    : context_(context), kind_(kind), acceptor_(context.ioc) {
  // Each step runs only if the previous one succeeded. The first error is reported once, with the
  // address and port it concerns.
  beast::error_code ec;
  acceptor_.open(at.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(at, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    throw std::runtime_error("cannot listen on " + at.address().to_string() + ":" +
                             std::to_string(at.port()) + ": " + ec.message());
  // The port is read back from the bound socket, so an endpoint with port 0 reports the port the
  // system actually chose.
  port_ = acceptor_.local_endpoint().port();
}

void Listener::run() {
  accept();
}

void Listener::close() {
  beast::error_code ignored;
  // Closing cancels the pending async_accept, whose handler then sees operation_aborted and stops
  // re-arming.
  acceptor_.close(ignored);
}

void Listener::accept() {
  // The handler captures shared_from_this(), so the Listener lives while an accept is pending. It
  // re-arms after every completion except an aborted one or a closed acceptor; at that point the
  // last reference can go.
  acceptor_.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
    if (!ec) {
      beast::error_code ignored;
      // Nagle's algorithm is turned off; a failure here is ignored and the connection is served
      // anyway.
      socket.set_option(tcp::no_delay(true), ignored);
      ServerContext& ctx = self->context_;
      switch (self->kind_) {
        case ListenerKind::https:
          // REST runs over TLS with a size argument of 1 MiB (1024 * 1024). The admin port is
          // plain HTTP and gets 512 MiB.
          serveHttp(std::move(socket), ctx, ctx.rest, 1024 * 1024, /*tls=*/true);
          break;
        case ListenerKind::admin:
          serveHttp(std::move(socket), ctx, ctx.admin, 512ull * 1024 * 1024, /*tls=*/false);
          break;
        case ListenerKind::ws:
          serveWebsocket(std::move(socket), ctx);
          break;
        case ListenerKind::wss:
          serveSecureWebsocket(std::move(socket), ctx);
          break;
      }
    }
    self->accept();
  });
}

}  // namespace quonserver::sandbox
