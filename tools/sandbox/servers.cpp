// Beast sessions: HTTP/1.1 with keep-alive over TLS or plain TCP, and WebSocket (WAMP)
// over ws:// or wss://. Fault switches that concern delivery (delay, stall, reset,
// handshake refusals, half-open peers) are carried out here.
#include "tools/sandbox/servers.h"

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <deque>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace quonserver::sandbox {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<beast::tcp_stream>;

namespace {

constexpr auto kHandshakeDeadline = std::chrono::seconds(10);
constexpr auto kIdleDeadline = std::chrono::seconds(120);
constexpr const char* kServerName = "quonserver-sandbox";

template <class Stream>
constexpr bool isTls = std::is_same_v<Stream, TlsStream>;

tcp::socket& socketOf(beast::tcp_stream& s) {
  return s.socket();
}
tcp::socket& socketOf(TlsStream& s) {
  return s.next_layer().socket();
}

void closeSocket(tcp::socket& socket) {
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Closing with SO_LINGER 0 makes the kernel send RST instead of FIN.
void resetSocket(tcp::socket& socket) {
  beast::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

http::response<http::string_body> toResponse(const HttpReply& reply, unsigned version,
                                             bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  res.set(http::field::server, kServerName);
  if (!reply.contentType.empty()) res.set(http::field::content_type, reply.contentType);
  for (const auto& [name, value] : reply.headers) res.set(name, value);
  res.body() = reply.body;
  res.keep_alive(keepAlive);
  res.prepare_payload();
  return res;
}

// ---------------------------------------------------------------------------------------
// HTTP

template <class Stream>
class HttpSession : public Closable, public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(tcp::socket socket, ServerContext& context, const HttpHandler& handler,
              std::uint64_t bodyLimit)
      : stream_(makeStream(std::move(socket), context)),
        context_(context),
        handler_(handler),
        timer_(context.ioc),
        bodyLimit_(bodyLimit) {}

  void run() {
    if constexpr (isTls<Stream>) {
      beast::get_lowest_layer(stream_).expires_after(kHandshakeDeadline);
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->shutdownNow();
                                self->readRequest();
                              });
    } else {
      readRequest();
    }
  }

  void shutdownNow() override {
    timer_.cancel();
    closeSocket(socketOf(stream_));
  }

 private:
  static Stream makeStream(tcp::socket socket, ServerContext& context) {
    if constexpr (isTls<Stream>)
      return Stream(beast::tcp_stream(std::move(socket)), context.tls);
    else
      return Stream(std::move(socket));
  }

  void readRequest() {
    parser_.emplace();
    parser_->body_limit(bodyLimit_);
    beast::get_lowest_layer(stream_).expires_after(kIdleDeadline);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      HttpReply tooLarge;
      tooLarge.status = 413;
      tooLarge.body = R"({"error":"request body too large"})";
      keepAlive_ = false;
      return send(tooLarge, 11);
    }
    if (ec) return finish();
    auto& req = parser_->get();
    HttpRequest request{std::string(req.method_string()), std::string(req.target()),
                        std::string(req[http::field::authorization]),
                        std::string(req[http::field::content_type]), std::move(req.body())};
    keepAlive_ = req.keep_alive();
    unsigned version = req.version();
    HttpReply reply = handler_(request);
    if (reply.delivery == HttpReply::Delivery::stall) return stall();
    if (reply.delay.count() > 0) {
      timer_.expires_after(reply.delay);
      timer_.async_wait([self = this->shared_from_this(), reply = std::move(reply),
                         version](beast::error_code ec) mutable {
        if (!ec) self->send(reply, version);
      });
      return;
    }
    send(reply, version);
  }

  void send(const HttpReply& reply, unsigned version) {
    response_ = toResponse(reply, version, keepAlive_);
    beast::get_lowest_layer(stream_).expires_after(kIdleDeadline);
    if (reply.delivery == HttpReply::Delivery::resetHalfway) {
      // Full Content-Length announced, half the body sent, then RST.
      std::ostringstream head;
      head << response_.base();
      raw_ = head.str() + reply.body.substr(0, reply.body.size() / 2);
      asio::async_write(stream_, asio::buffer(raw_),
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec) return self->shutdownNow();
                          // A reset discards unsent bytes: let the half document reach the peer
                          // first.
                          self->timer_.expires_after(std::chrono::milliseconds(100));
                          self->timer_.async_wait(
                              [self](beast::error_code) { resetSocket(socketOf(self->stream_)); });
                        });
      return;
    }
    trickleHeaders_ = reply.delivery == HttpReply::Delivery::trickleHeaders;
    if (trickleHeaders_ || reply.delivery == HttpReply::Delivery::trickleBody ||
        !reply.rawHeaderLines.empty()) {
      // Written by hand: beast neither trickles nor sends a field of any length.
      std::ostringstream head;
      head << response_.base();
      std::string start = head.str();
      start.resize(start.size() - 2);  // the blank line that ends the headers comes later
      start += reply.rawHeaderLines;
      trickleBody_.clear();
      if (!trickleHeaders_) {
        start += "\r\n";
        if (reply.delivery == HttpReply::Delivery::trickleBody) {
          trickleBody_ = reply.body;
        } else {
          start += reply.body;
        }
      }
      trickled_ = 0;
      pace_ = reply.pace;
      return writeTrickle(std::move(start));
    }
    http::async_write(stream_, response_,
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->shutdownNow();
                        if (self->keepAlive_) return self->readRequest();
                        self->finish();
                      });
  }

  // One piece of a reply written by hand; the next follows `pace_` later, until the body is out
  // (or, for header lines, until the client gives up).
  void writeTrickle(std::string piece) {
    raw_ = std::move(piece);
    beast::get_lowest_layer(stream_).expires_after(kIdleDeadline);
    asio::async_write(
        stream_, asio::buffer(raw_),
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
          if (ec) return self->shutdownNow();
          if (!self->trickleHeaders_ && self->trickled_ == self->trickleBody_.size())
            return self->keepAlive_ ? self->readRequest() : self->finish();
          self->timer_.expires_after(self->pace_);
          self->timer_.async_wait([self](beast::error_code ec) {
            if (ec) return;
            ++self->trickled_;
            self->writeTrickle(self->trickleHeaders_
                                   ? "X-Trickle-" + std::to_string(self->trickled_) + ": x\r\n"
                                   : std::string(1, self->trickleBody_[self->trickled_ - 1]));
          });
        });
  }

  // Never answer; keep reading so that the session ends when the client gives up.
  void stall() {
    beast::get_lowest_layer(stream_).expires_never();
    stream_.async_read_some(asio::buffer(scratch_),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->shutdownNow();
                              self->stall();
                            });
  }

  void finish() {
    if constexpr (isTls<Stream>) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
      stream_.async_shutdown(
          [self = this->shared_from_this()](beast::error_code) { self->shutdownNow(); });
    } else {
      shutdownNow();
    }
  }

  Stream stream_;
  ServerContext& context_;
  const HttpHandler& handler_;
  asio::steady_timer timer_;
  std::uint64_t bodyLimit_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  std::string raw_;
  std::array<char, 4096> scratch_{};
  bool keepAlive_ = false;
  // A trickled reply: header lines without end, or the body byte by byte.
  bool trickleHeaders_ = false;
  std::string trickleBody_;
  std::size_t trickled_ = 0;
  std::chrono::milliseconds pace_{0};
};

// ---------------------------------------------------------------------------------------
// WebSocket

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

}  // namespace

// ---------------------------------------------------------------------------------------

void ConnectionSet::add(const std::shared_ptr<Closable>& connection) {
  std::lock_guard lock(mutex_);
  std::erase_if(live_, [](const auto& w) { return w.expired(); });
  live_.push_back(connection);
}

void ConnectionSet::keepAlive(std::shared_ptr<Closable> connection) {
  std::lock_guard lock(mutex_);
  held_.push_back(std::move(connection));
}

void ConnectionSet::closeAll() {
  std::vector<std::shared_ptr<Closable>> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& w : live_)
      if (auto c = w.lock()) all.push_back(std::move(c));
    live_.clear();
    for (auto& c : held_) all.push_back(std::move(c));
    held_.clear();
  }
  for (auto& c : all) c->shutdownNow();
}

Listener::Listener(ServerContext& context, ListenerKind kind, const tcp::endpoint& at)
    : context_(context), kind_(kind), acceptor_(context.ioc) {
  beast::error_code ec;
  acceptor_.open(at.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(at, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    throw std::runtime_error("cannot listen on " + at.address().to_string() + ":" +
                             std::to_string(at.port()) + ": " + ec.message());
  port_ = acceptor_.local_endpoint().port();
}

void Listener::run() {
  accept();
}

void Listener::close() {
  beast::error_code ignored;
  acceptor_.close(ignored);
}

void Listener::accept() {
  acceptor_.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
    if (!ec) {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      ServerContext& ctx = self->context_;
      auto start = [&](auto session) {
        ctx.connections.add(session);
        session->run();
      };
      switch (self->kind_) {
        case ListenerKind::https:
          start(std::make_shared<HttpSession<TlsStream>>(std::move(socket), ctx, ctx.rest,
                                                         1024 * 1024));
          break;
        case ListenerKind::admin:
          start(std::make_shared<HttpSession<beast::tcp_stream>>(std::move(socket), ctx, ctx.admin,
                                                                 512ull * 1024 * 1024));
          break;
        case ListenerKind::ws:
          start(std::make_shared<WebsocketSession<beast::tcp_stream>>(std::move(socket), ctx));
          break;
        case ListenerKind::wss:
          start(std::make_shared<WebsocketSession<TlsStream>>(std::move(socket), ctx));
          break;
      }
    }
    self->accept();
  });
}

}  // namespace quonserver::sandbox
