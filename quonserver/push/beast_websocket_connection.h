// SPDX-License-Identifier: Apache-2.0
// The Beast side of the push channel, one class for both kinds of connection; each kind is
// compiled in a unit of its own (plain_websocket_connection.cpp, tls_websocket_connection.cpp).
// Every deadline runs on the reactor's clock; when one passes, the socket is closed and the
// pending operation reports the deadline as its reason.
#pragma once

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "quonserver/net/proxy_route.h"
#include "quonserver/net/proxy_tunnel.h"
#include "quonserver/net/tls_client.h"
#include "quonserver/net/user_agent.h"
#include "quonserver/push/push_timeouts.h"
#include "quonserver/push/websocket_connection.h"
#include "quonserver/text/outside_text.h"

namespace quonserver::push::detail {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Trust: the system's store, plus the relay's CA bundle when there is one. Read at
// every attempt so a replaced bundle takes effect at the next reconnection.
inline std::shared_ptr<ssl::context> clientTlsContext(const std::string& bundle) {
  // Errors arrive through `ec`, not as exceptions; any error is turned into an exception here,
  // which start() catches and reports as a failed attempt.
  error_code ec;
  auto context = net::tlsClientContext({.anchors = bundle, .systemStore = true}, ec);
  if (ec) throw std::runtime_error("cannot load the CA bundle " + bundle + ": " + ec.message());
  return context;
}

// `Secure` picks the stream under the WebSocket: a TLS stream over TCP, or the bare TCP socket.
template <bool Secure>
class BeastConnection final : public WebSocketConnection,
                              public std::enable_shared_from_this<BeastConnection<Secure>> {
 public:
  using Next = std::conditional_t<Secure, ssl::stream<tcp::socket>, tcp::socket>;

  // Does no I/O. start() uses shared_from_this and weak_from_this, so it may only be called once
  // the object is owned by a shared_ptr.
  BeastConnection(const PushContext& context, const WebSocketUrl& url,
                  std::weak_ptr<ConnectionObserver> observer)
      : context_(context),
        reactor(context.reactor),
        url_(url),
        observer_(std::move(observer)),
        resolver_(reactor.context()) {}
  // Covers the case where end() never ran; cancelling and removing again after end() is harmless
  // for the calls shown.
  ~BeastConnection() override {
    deadline_.cancel();
    idleCheck_.cancel();
    reactor.removeShutdownTrigger(shutdownTrigger_);
  }

  void start() {
    // No handler runs once the loop stops, so the stop itself ends the connection.
    shutdownTrigger_ = reactor.addShutdownTrigger([weak = this->weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      // Before the connection opens, the attempt failed; once open, the connection was lost. The
      // observer gets a different call for each.
      if (self->phase_ == Phase::open) return self->lose("the reactor stopped");
      self->fail("the reactor stopped");
    });
    try {
      // The proxy, if any, is chosen from the process environment and the URL's scheme and host; a
      // throw here is caught below like a TLS context error.
      proxy_ = net::proxyFor(url_.secure, url_.host, net::processEnvironment());
      if constexpr (Secure) {
        tls_ = clientTlsContext(context_.cacertPath);
        // The stream sits in an optional so it can be built after the TLS context exists. `tls_`
        // keeps that context alive for as long as the stream uses it.
        ws_.emplace(reactor.context(), *tls_);
      } else {
        ws_.emplace(reactor.context());
      }
    } catch (const std::exception& e) {
      // Reported like any failed attempt, but never from inside open().
      asio::post(reactor.context(), [self = this->shared_from_this(),
                                     what = std::string(e.what())] { self->fail(what); });
      // The posted call holds a shared_ptr, so the connection lives until fail runs; no deadline,
      // resolve or socket was started.
      return;
    }
    if (proxy_) context_.logger->debug("Push channel through the proxy %s", proxy_->shown);
    // One deadline spans both name resolution and the TCP connect; onConnect cancels it.
    armDeadline(context_.timeouts.connect, "connect");
    // With a proxy, its host and port are resolved instead of the broker's.
    resolver_.async_resolve(proxy_ ? proxy_->host : url_.host,
                            std::to_string(proxy_ ? proxy_->port : url_.port),
                            [self = this->shared_from_this()](
                                error_code ec, const tcp::resolver::results_type& results) {
                              self->onResolve(ec, results);
                            });
  }

  void sendText(std::string message) override {
    // Messages given before the connection opens or after it ends are dropped without notice.
    if (phase_ != Phase::open) return;
    outbox_.push_back(std::move(message));
    // Only one async_write may be pending; writeNext drains the queue one message at a time.
    if (!writing_) writeNext();
  }

  void abort(std::string why) override {
    if (phase_ == Phase::ended) return;
    // The first reason wins, so a deadline that triggered the close is not overwritten by a later
    // abort.
    if (abortReason_.empty()) abortReason_ = std::move(why);
    resolver_.cancel();
    error_code ignored;
    // Closing the socket makes the pending operation complete with an error, and its handler then
    // reports `abortReason_` through why().
    if (ws_) beast::get_lowest_layer(*ws_).close(ignored);
  }

 private:
  enum class Phase { connecting, tunnel, tls, handshake, open, ended };

  std::string where() const { return url_.hostHeader; }
  // Where the TCP connection goes: the proxy when there is one.
  std::string firstHop() const { return proxy_ ? "proxy " + proxy_->shown : where(); }
  // The reason of an error: a deadline or abort that caused it says more than the code.
  std::string why(const error_code& ec) const {
    return abortReason_.empty() ? ec.message() : abortReason_;
  }

  void armDeadline(time::Seconds limit, const char* step) {
    // Captures a weak pointer so a pending deadline does not keep the connection alive. Assigning
    // replaces the previous DelayedCall. The message reads e.g. "connect timed out after 10 s".
    deadline_ = reactor.callLater(limit, [weak = this->weak_from_this(), limit, step] {
      if (auto self = weak.lock())
        self->abort(fmt::format("{} timed out after {:g} s", step, limit.count()));
    });
  }

  void onResolve(error_code ec, const tcp::resolver::results_type& results) {
    if (ec)
      return fail("resolve " + (proxy_ ? "proxy " + proxy_->host : url_.host) + ": " + why(ec));
    // A cancel can arrive after resolution already succeeded; without this check the connect would
    // start despite the abort.
    if (!abortReason_.empty()) return fail(abortReason_);
    asio::async_connect(beast::get_lowest_layer(*ws_), results,
                        [self = this->shared_from_this()](error_code ec, const tcp::endpoint&) {
                          self->onConnect(ec);
                        });
  }

  void onConnect(error_code ec) {
    deadline_.cancel();
    if (ec) return fail("connect to " + firstHop() + ": " + why(ec));
    error_code ignored;
    // Disables Nagle's algorithm so small WAMP messages go out at once; a failure here is ignored.
    beast::get_lowest_layer(*ws_).set_option(tcp::no_delay(true), ignored);
    if (proxy_) return openTunnel();
    startSession();
  }

  // HTTP CONNECT: the proxy opens a TCP connection to the broker and relays bytes both ways;
  // TLS and the WebSocket handshake then run end to end inside it.
  void openTunnel() {
    phase_ = Phase::tunnel;
    armDeadline(context_.timeouts.connect, "proxy CONNECT");
    net::asyncOpenTunnel(
        beast::get_lowest_layer(*ws_), buffer_, url_.hostHeader, *proxy_,
        [self = this->shared_from_this()](net::TunnelResult result) { self->onTunnel(result); });
  }

  void onTunnel(const net::TunnelResult& result) {
    deadline_.cancel();
    using Step = net::TunnelResult::Step;
    // Names both the broker and the hop, e.g. "CONNECT to host:443 through proxy …", for the
    // answer-related failures below.
    const std::string step = "CONNECT to " + where() + " through " + firstHop();
    switch (result.step) {
      case Step::open:
        return startSession();
      // A failed send says nothing about the broker, so only the first hop is named.
      case Step::send:
        return fail("CONNECT through " + firstHop() + ": " + why(result.error));
      case Step::closed:
      case Step::receive:
      case Step::invalidAnswer:
        return fail(step + ": " + why(result.error));
      case Step::refused:
        return fail(fmt::format("{}: HTTP {} {}", step, result.status, result.reason));
      case Step::extraBytes:
        return fail(step + ": the proxy sent more than its answer");
    }
  }

  void startSession() {
    if constexpr (Secure) {
      phase_ = Phase::tls;
      auto& tls = ws_->next_layer();
      // The server name must be set before the handshake. From the TLS step on, failures go
      // through lose rather than fail.
      if (!net::expectServer(tls.native_handle(), url_.host))
        return lose("TLS set-up for " + where() + ": cannot set the server name");
      armDeadline(context_.timeouts.tlsHandshake, "TLS handshake");
      tls.async_handshake(
          ssl::stream_base::client, [self = this->shared_from_this()](error_code ec) {
            self->deadline_.cancel();
            if (ec) return self->lose("TLS handshake with " + self->where() + ": " + self->why(ec));
            self->startHandshake();
          });
    } else {
      startHandshake();
    }
  }

  void startHandshake() {
    phase_ = Phase::handshake;
    // Every handshake request carries the relay's User-Agent and asks for the "wamp" subprotocol,
    // which onHandshake then checks for.
    ws_->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(http::field::user_agent, net::kUserAgent);
      req.set(http::field::sec_websocket_protocol, "wamp");
    }));
    // Each outgoing message goes out as a single frame.
    ws_->auto_fragment(false);
    // An incoming message above this size ends the read with message_too_big, reported in onRead.
    ws_->read_message_max(maxIncomingMessage);
    // Captures a raw `this`; any ping, pong or close frame counts as activity, which is how a pong
    // answers idleCheck's ping.
    ws_->control_callback(
        [this](websocket::frame_type, beast::string_view) { lastFrame_ = reactor.now(); });
    armDeadline(context_.timeouts.websocketHandshake, "WebSocket handshake");
    ws_->async_handshake(
        response_, url_.hostHeader, url_.target,
        [self = this->shared_from_this()](error_code ec) { self->onHandshake(ec); });
  }

  void onHandshake(error_code ec) {
    deadline_.cancel();
    if (ec) {
      std::string reason = "WebSocket handshake with " + url_.shown + ": " + why(ec);
      // The HTTP status is added only when the failure was not an abort and a response status was
      // actually received.
      if (abortReason_.empty() && response_.result_int() != 0)
        reason += fmt::format(" (HTTP {})", response_.result_int());
      return lose(reason);
    }
    auto chosen = response_.find(http::field::sec_websocket_protocol);
    if (chosen == response_.end() || chosen->value() != "wamp") {
      // abort closes the socket and records the reason only if none was recorded yet; lose then
      // reports whichever reason stands first.
      abort("server at " + url_.shown + " does not speak WAMP (subprotocol \"wamp\" not chosen)");
      return lose(abortReason_);
    }
    phase_ = Phase::open;
    lastFrame_ = reactor.now();
    scheduleIdleCheck(context_.timeouts.idleBeforePing);
    if (auto observer = observer_.lock()) {
      observer->connectionOpen(*this);
    } else {
      // With no observer, the abort closes the socket, and readNext below then ends the connection
      // with this reason.
      abort("the session went away");
    }
    readNext();
  }

  void readNext() {
    ws_->async_read(buffer_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      self->onRead(ec);
    });
  }

  void onRead(error_code ec) {
    if (ec) {
      if (!abortReason_.empty()) return lose(abortReason_);
      // The server's close reason is outside text, so it is shown only through outsideText.
      if (ec == websocket::error::closed) {
        auto close = ws_->reason();
        return lose(fmt::format(
            "connection closed by the server: code {} {}", static_cast<unsigned>(close.code),
            text::outsideText(std::string_view(close.reason.data(), close.reason.size()))));
      }
      if (ec == websocket::error::message_too_big)
        return lose(
            fmt::format("message larger than {} bytes; closed with code 1009", maxIncomingMessage));
      return lose("read: " + ec.message());
    }
    lastFrame_ = reactor.now();
    const bool text = ws_->got_text();
    std::string message = beast::buffers_to_string(buffer_.data());
    // The whole buffer is consumed so the next read starts empty.
    buffer_.consume(buffer_.size());
    if (auto observer = observer_.lock()) {
      if (text) {
        observer->textReceived(message);
      } else {
        observer->binaryReceived();
      }
    } else {
      abort("the session went away");
    }
    readNext();  // after an abort this fails at once and reports the abort
  }

  void writeNext() {
    writing_ = true;
    // Every outgoing message is sent as a text frame.
    ws_->text(true);
    // The message stays at the front of the queue until written, so the buffer handed to
    // async_write stays valid.
    ws_->async_write(asio::buffer(outbox_.front()),
                     [self = this->shared_from_this()](error_code ec, std::size_t) {
                       self->writing_ = false;
                       // On error the message stays queued and the abort closes the socket.
                       if (ec) return self->abort("write: " + ec.message());
                       self->outbox_.pop_front();
                       // Draining stops once the connection is no longer open.
                       if (!self->outbox_.empty() && self->phase_ == Phase::open) self->writeNext();
                     });
  }

  void scheduleIdleCheck(time::Seconds after) {
    idleCheck_ = reactor.callLater(after, [weak = this->weak_from_this()] {
      if (auto self = weak.lock()) self->idleCheck();
    });
  }

  // A server that vanished without a FIN is only found out by asking it something.
  void idleCheck() {
    if (phase_ != Phase::open) return;
    const auto now = reactor.now();
    const PushTimeouts& limits = context_.timeouts;
    if (pingSent_) {
      // Any frame received since the ping counts as its answer.
      if (lastFrame_ >= *pingSent_) {
        pingSent_.reset();
      } else {
        // Example: pingAnswer 10 s, ping sent 4 s ago and no frame since, so the next check runs
        // in 6 s.
        const time::Seconds waited = now - *pingSent_;
        if (waited >= limits.pingAnswer) {
          context_.logger->debug("No answer from %s within %g s of a ping; dropping the connection",
                                 url_.shown, limits.pingAnswer.count());
          return abort(fmt::format("no answer to a ping within {:g} s", limits.pingAnswer.count()));
        }
        return scheduleIdleCheck(limits.pingAnswer - waited);
      }
    }
    const time::Seconds idle = now - lastFrame_;
    // Example: idleBeforePing 30 s and the last frame 12 s ago, so the check runs again in 18 s.
    if (idle < limits.idleBeforePing) return scheduleIdleCheck(limits.idleBeforePing - idle);
    pingSent_ = now;
    // No second ping is started while one is still being written, but `pingSent_` is still moved
    // to now.
    if (!pinging_) {
      pinging_ = true;
      ws_->async_ping({}, [self = this->shared_from_this()](error_code ec) {
        self->pinging_ = false;
        if (ec) self->abort("ping: " + ec.message());
      });
    }
    scheduleIdleCheck(limits.pingAnswer);
  }

  // For attempts that never opened. The phase check means each connection reports at most once,
  // through fail or lose.
  void fail(const std::string& reason) {
    if (phase_ == Phase::ended) return;
    end();
    if (auto observer = observer_.lock()) observer->connectionFailed(reason);
  }

  // For a connection past its TCP set-up (or tunnel), including a TLS or WebSocket handshake that
  // fails.
  void lose(const std::string& reason) {
    if (phase_ == Phase::ended) return;
    end();
    if (auto observer = observer_.lock()) observer->connectionLost(reason);
  }

  // After this, handlers still pending complete with errors, but fail and lose return early
  // because the phase is `ended`.
  void end() {
    phase_ = Phase::ended;
    reactor.removeShutdownTrigger(shutdownTrigger_);
    deadline_.cancel();
    idleCheck_.cancel();
    error_code ignored;
    if (ws_) beast::get_lowest_layer(*ws_).close(ignored);
  }

  // Held by value, while `reactor` below refers to the context's reactor.
  PushContext context_;
  Reactor& reactor;
  WebSocketUrl url_;
  std::weak_ptr<ConnectionObserver> observer_;
  tcp::resolver resolver_;
  std::optional<net::ProxyRoute> proxy_;
  std::shared_ptr<ssl::context> tls_;
  std::optional<websocket::stream<Next>> ws_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool pinging_ = false;
  Phase phase_ = Phase::connecting;
  std::string abortReason_;
  DelayedCall deadline_;
  DelayedCall idleCheck_;
  std::uint64_t shutdownTrigger_ = 0;
  // Last time any frame arrived, on the reactor's clock; idleCheck measures silence from it.
  Reactor::Clock::time_point lastFrame_{};
  // Set while a ping waits for an answer; cleared once any later frame arrives.
  std::optional<Reactor::Clock::time_point> pingSent_;
};

// The two kinds, each instantiated in its own unit.
std::shared_ptr<WebSocketConnection> openPlain(const PushContext& context, const WebSocketUrl& url,
                                               std::weak_ptr<ConnectionObserver> observer);
// Builds the `Secure` instantiation; each of the two constructors is compiled in its own unit.
std::shared_ptr<WebSocketConnection> openTls(const PushContext& context, const WebSocketUrl& url,
                                             std::weak_ptr<ConnectionObserver> observer);

}  // namespace quonserver::push::detail
