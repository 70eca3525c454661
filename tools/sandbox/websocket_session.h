// SPDX-License-Identifier: Apache-2.0
// The Beast session of one WebSocket (WAMP) connection over ws:// or wss://. Fault switches that
// concern the connection (handshake refusals, half-open peers, frozen sessions) are carried out
// here. websocket_server.cpp and secure_websocket_server.cpp each compile one of its two forms,
// the heaviest code of the sandbox, so that they build in parallel.
#pragma once

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "tools/sandbox/session_common.h"
#include "tools/sandbox/websocket_service.h"

namespace quonserver::sandbox::websocket_session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

template <class NextLayer>
class WebsocketSession : public WampPeer,
                         public Closable,
                         public std::enable_shared_from_this<WebsocketSession<NextLayer>> {
 public:
  WebsocketSession(tcp::socket socket, ServerContext& context)
      : ws_(makeStream(std::move(socket), context)), context_(context) {}

  ~WebsocketSession() override { notifyClosed(std::nullopt); }

  void run() {
    context_.websocket.accepted();
    if constexpr (isTls<NextLayer>) {
      beast::get_lowest_layer(ws_).expires_after(kHandshakeDeadline);
      ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                       [self = this->shared_from_this()](beast::error_code ec) {
                                         if (ec) return self->shutdownNow();
                                         self->readUpgrade();
                                       });
    } else {
      readUpgrade();
    }
  }

  void shutdownNow() override { closeSocket(socketOf(ws_.next_layer())); }

  void sendText(std::string message) override { enqueue(std::move(message), false); }
  void sendBinary(std::string message) override { enqueue(std::move(message), true); }

  void close(uint16_t code, std::string reason) override {
    if (!open_) return;
    open_ = false;
    if (reason.size() > 120) reason.resize(120);  // a close reason must fit a control frame
    ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                    [self = this->shared_from_this()](beast::error_code) {});
  }

  void protocolError(std::string reason) override {
    close(websocket::close_code::protocol_error, std::move(reason));
  }

  void drop() override {
    open_ = false;
    shutdownNow();
  }

  void freeze() override {
    open_ = false;
    frozen_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).expires_never();
    // A read the stream starts by itself after this (its own ping answer may be finishing)
    // would answer pings; with the receive side shut it ends at once, and the peer sees
    // nothing: no FIN goes out.
    socketOf(ws_.next_layer()).shutdown(tcp::socket::shutdown_receive, ignored);
    socketOf(ws_.next_layer()).cancel(ignored);
    context_.connections.keepAlive(this->shared_from_this());
  }

 private:
  static websocket::stream<NextLayer> makeStream(tcp::socket socket, ServerContext& context) {
    if constexpr (isTls<NextLayer>)
      return websocket::stream<NextLayer>(beast::tcp_stream(std::move(socket)), context.tls);
    else
      return websocket::stream<NextLayer>(std::move(socket));
  }

  void readUpgrade() {
    if (context_.websocket.stayHalfOpen()) {
      // Half-open from the start: TCP (and TLS) up, nothing more.
      beast::get_lowest_layer(ws_).expires_never();
      frozen_ = true;
      context_.connections.keepAlive(this->shared_from_this());
      return;
    }
    beast::get_lowest_layer(ws_).expires_after(kHandshakeDeadline);
    http::async_read(ws_.next_layer(), buffer_, request_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->shutdownNow();
                       self->onUpgrade();
                     });
  }

  void refuse(http::status status, std::string body) {
    auto res = std::make_shared<http::response<http::string_body>>(status, request_.version());
    res->set(http::field::server, kServerName);
    res->set(http::field::content_type, "text/plain");
    res->body() = std::move(body);
    res->keep_alive(false);
    res->prepare_payload();
    http::async_write(ws_.next_layer(), *res,
                      [self = this->shared_from_this(), res](beast::error_code, std::size_t) {
                        self->shutdownNow();
                      });
  }

  void onUpgrade() {
    if (!websocket::is_upgrade(request_))
      return refuse(http::status::upgrade_required, "WebSocket upgrade expected\n");
    WebsocketService::Upgrade upgrade{std::string(request_.target()),
                                      {},
                                      std::string(request_[http::field::sec_websocket_protocol])};
    for (const auto& field : request_)
      upgrade.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    WebsocketService::Answer answer = context_.websocket.upgrade(upgrade);
    if (answer.refuseStatus != 0)
      return refuse(static_cast<http::status>(answer.refuseStatus), std::move(answer.refuseBody));
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts =
        websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.handshake_timeout = kHandshakeDeadline;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [protocol = std::move(answer.subprotocol)](websocket::response_type& res) {
          res.set(http::field::server, kServerName);
          if (!protocol.empty()) res.set(http::field::sec_websocket_protocol, protocol);
        }));
    ws_.auto_fragment(false);
    ws_.read_message_max(16 * 1024 * 1024);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping && opened_) context_.websocket.ping(sessionId_);
    });
    ws_.async_accept(request_, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->shutdownNow();
      self->onOpen();
    });
  }

  void onOpen() {
    open_ = true;
    opened_ = true;
    sessionId_ = context_.websocket.open(*this);
    read();
  }

  void read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->onRead(ec);
    });
  }

  void onRead(beast::error_code ec) {
    if (frozen_) return;
    if (ec) {
      open_ = false;
      notifyClosed(ec == websocket::error::closed
                       ? std::optional<uint16_t>(static_cast<uint16_t>(ws_.reason().code))
                       : std::nullopt);
      return shutdownNow();
    }
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (!open_) return read();  // closing: keep reading until the close completes
    if (ws_.got_text())
      context_.websocket.message(sessionId_, text);
    else
      context_.websocket.binaryMessage(sessionId_);
    if (frozen_) return;  // frozen by the service: no read outstanding, pings go unanswered
    read();
  }

  // The service hears of the end once; a frozen connection has left it already.
  void notifyClosed(std::optional<uint16_t> closeCode) {
    if (!opened_ || closedNotified_ || frozen_) return;
    closedNotified_ = true;
    context_.websocket.closed(sessionId_, closeCode);
  }

  void enqueue(std::string message, bool binary) {
    if (!open_ || frozen_) return;
    queue_.emplace_back(std::move(message), binary);
    if (queue_.size() == 1) write();
  }

  void write() {
    ws_.binary(queue_.front().second);
    ws_.async_write(asio::buffer(queue_.front().first),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      if (self->frozen_) return;
                      self->queue_.pop_front();
                      if (ec) {
                        self->queue_.clear();
                        return;  // the read side notices and tears down
                      }
                      if (!self->queue_.empty()) self->write();
                    });
  }

  websocket::stream<NextLayer> ws_;
  ServerContext& context_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::deque<std::pair<std::string, bool>> queue_;
  std::string sessionId_;
  bool open_ = false;            // sending allowed: open and not closing
  bool opened_ = false;          // the service has a session for it
  bool closedNotified_ = false;  // the service has heard of its end
  bool frozen_ = false;
};

}  // namespace quonserver::sandbox::websocket_session
