// SPDX-License-Identifier: Apache-2.0
// Beast sessions of HTTP/1.1 with keep-alive over TLS or plain TCP. Fault switches that
// concern delivery (delay, stall, reset halfway, trickled headers or body) are carried out here.
#include "tools/sandbox/http_server.h"

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <optional>
#include <sstream>

#include "tools/sandbox/session_common.h"

namespace quonserver::sandbox {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Serves HTTP/1.1 over TLS or plain TCP with one HttpSession per connection; the handler decides
// each reply and the session carries out its delivery fault. A session handshakes, then reads,
// calls the handler, waits out any delay and writes. After that it either reads again on
// keep-alive or finishes. Each async step captures shared_from_this, keeping the session alive
// while an operation is pending. Plain replies go through beast, while resets, trickles and raw
// header lines are written by hand from the serialized head. Every read and write renews a
// 120-second idle deadline on the lowest layer.
constexpr auto kIdleDeadline = std::chrono::seconds(120);

// Closing with SO_LINGER 0 makes the kernel send RST instead of FIN.
void resetSocket(tcp::socket& socket) {
  beast::error_code ignored;
  // Errors are ignored because the socket is abandoned either way.
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

http::response<http::string_body> toResponse(const HttpReply& reply, unsigned version,
                                             bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  res.set(http::field::server, kServerName);
  if (!reply.contentType.empty()) res.set(http::field::content_type, reply.contentType);
  // set replaces an earlier field, so a reply header named Server or Content-Type overrides the
  // value set above.
  for (const auto& [name, value] : reply.headers) res.set(name, value);
  res.body() = reply.body;
  res.keep_alive(keepAlive);
  // prepare_payload sets Content-Length from the full body, and the reset and trickle paths reuse
  // that in their hand-written heads.
  res.prepare_payload();
  return res;
}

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
      // The handshake has its own deadline, and a failed handshake closes the socket without a TLS
      // shutdown.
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
    // A beast parser handles one message, so each request gets a fresh one; buffer_ keeps any
    // bytes already read for the next request.
    parser_.emplace();
    parser_->body_limit(bodyLimit_);
    beast::get_lowest_layer(stream_).expires_after(kIdleDeadline);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    // An oversized body gets a 413 and the connection then closes, because the rest of the body
    // was never read off the stream. Version 11 is HTTP/1.1.
    if (ec == http::error::body_limit) {
      HttpReply tooLarge;
      tooLarge.status = 413;
      tooLarge.body = R"({"error":"request body too large"})";
      keepAlive_ = false;
      return send(tooLarge, 11);
    }
    // Any other read error ends the session, including the idle deadline expiring or the client
    // closing.
    if (ec) return finish();
    auto& req = parser_->get();
    // Only these fields reach the handler. The body is moved out of the parser, which is replaced
    // on the next read.
    HttpRequest request{std::string(req.method_string()), std::string(req.target()),
                        std::string(req[http::field::authorization]),
                        std::string(req[http::field::content_type]), std::move(req.body())};
    keepAlive_ = req.keep_alive();
    unsigned version = req.version();
    HttpReply reply = handler_(request);
    // A stall skips any delay and sends nothing at all.
    if (reply.delivery == HttpReply::Delivery::stall) return stall();
    if (reply.delay.count() > 0) {
      timer_.expires_after(reply.delay);
      // The reply is moved into the timer's handler so it outlives onRead. A cancelled wait, such
      // as one from shutdownNow, sends nothing.
      timer_.async_wait([self = this->shared_from_this(), reply = std::move(reply),
                         version](beast::error_code ec) mutable {
        if (!ec) self->send(reply, version);
      });
      return;
    }
    send(reply, version);
  }

  void send(const HttpReply& reply, unsigned version) {
    // response_ is a member because an async write needs the message to stay alive until it
    // completes.
    response_ = toResponse(reply, version, keepAlive_);
    beast::get_lowest_layer(stream_).expires_after(kIdleDeadline);
    // For a 10-byte body, the head announces Content-Length 10 and only 5 bytes follow. Keep-alive
    // does not matter here because the socket is reset.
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
      // The serialized head ends in CRLF CRLF. Dropping the last two bytes keeps the final
      // header's CRLF, so raw lines and then the blank line can follow.
      start.resize(start.size() - 2);  // the blank line that ends the headers comes later
      start += reply.rawHeaderLines;
      trickleBody_.clear();
      // Trickled headers never get the blank line or the body. A trickled body starts empty after
      // the head, and raw header lines alone send everything in this first piece.
      if (!trickleHeaders_) {
        start += "\r\n";
        if (reply.delivery == HttpReply::Delivery::trickleBody) {
          trickleBody_ = reply.body;
        } else {
          start += reply.body;
        }
      }
      // With trickled_ at 0 and an empty trickleBody_, a reply that only has raw header lines
      // finishes after this one write.
      trickled_ = 0;
      pace_ = reply.pace;
      return writeTrickle(std::move(start));
    }
    http::async_write(stream_, response_,
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->shutdownNow();
                        // On keep-alive, the next request is read on the same session and buffer.
                        if (self->keepAlive_) return self->readRequest();
                        self->finish();
                      });
  }

  // One piece of a reply written by hand; the next follows `pace_` later, until the body is out
  // (or, for header lines, until the client gives up).
  void writeTrickle(std::string piece) {
    // raw_ holds the piece because the write keeps reading the buffer after this call returns.
    raw_ = std::move(piece);
    beast::get_lowest_layer(stream_).expires_after(kIdleDeadline);
    asio::async_write(
        stream_, asio::buffer(raw_),
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
          if (ec) return self->shutdownNow();
          // The body is done once trickled_ reaches its size; a 3-byte body takes three paced
          // one-byte writes after the head. Trickled headers never pass this test.
          if (!self->trickleHeaders_ && self->trickled_ == self->trickleBody_.size())
            return self->keepAlive_ ? self->readRequest() : self->finish();
          self->timer_.expires_after(self->pace_);
          self->timer_.async_wait([self](beast::error_code ec) {
            // A cancelled timer, such as one from shutdownNow, stops the trickle.
            if (ec) return;
            // trickled_ counts the pieces after the first, so it numbers the X-Trickle lines from
            // 1 and indexes the next body byte as trickled_ - 1.
            ++self->trickled_;
            self->writeTrickle(self->trickleHeaders_
                                   ? "X-Trickle-" + std::to_string(self->trickled_) + ": x\r\n"
                                   : std::string(1, self->trickleBody_[self->trickled_ - 1]));
          });
        });
  }

  // Never answer; keep reading so that the session ends when the client gives up.
  void stall() {
    // With no deadline, only the client closing or a read error ends a stall; whatever the client
    // sends is read into scratch_ and thrown away.
    beast::get_lowest_layer(stream_).expires_never();
    stream_.async_read_some(asio::buffer(scratch_),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->shutdownNow();
                              self->stall();
                            });
  }

  void finish() {
    if constexpr (isTls<Stream>) {
      // The TLS close_notify exchange gets two seconds, and the socket is closed whatever the
      // outcome.
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
      stream_.async_shutdown(
          [self = this->shared_from_this()](beast::error_code) { self->shutdownNow(); });
    } else {
      shutdownNow();
    }
  }

  Stream stream_;
  ServerContext& context_;
  // The handler is held by reference and must outlive every session.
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

}  // namespace

void serveHttp(tcp::socket socket, ServerContext& context, const HttpHandler& handler,
               std::uint64_t bodyLimit, bool tls) {
  // `tls` picks the stream type at run time, and both instantiations share the same session logic.
  if (tls)
    startSession(context.connections, std::make_shared<HttpSession<TlsStream>>(
                                          std::move(socket), context, handler, bodyLimit));
  else
    startSession(context.connections, std::make_shared<HttpSession<beast::tcp_stream>>(
                                          std::move(socket), context, handler, bodyLimit));
}

}  // namespace quonserver::sandbox
