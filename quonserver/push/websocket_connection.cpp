// The Beast side of the push channel, kept in this one file for compile time. Every
// deadline runs on the reactor's clock; when one passes, the socket is closed and the
// pending operation reports the deadline as its reason.
#include "quonserver/push/websocket_connection.h"

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <type_traits>

#include "quonserver/net/proxy_route.h"
#include "quonserver/push/push_timeouts.h"
#include "quonserver/text/outside_text.h"

#ifndef QUON_VERSION
#error QUON_VERSION must name the project version
#endif

namespace quonserver::push {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Trust: the system's store, plus the relay's CA bundle when there is one. Read at
// every attempt so a replaced bundle takes effect at the next reconnection.
std::shared_ptr<ssl::context> clientTlsContext(const std::string& bundle) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_default_verify_paths();
  error_code ec;
  if (std::filesystem::exists(bundle, ec)) {
    context->load_verify_file(bundle, ec);
    if (ec) throw std::runtime_error("cannot load the CA bundle " + bundle + ": " + ec.message());
  }
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

double seconds(Reactor::Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

template <bool Secure>
class BeastConnection final : public WebSocketConnection,
                              public std::enable_shared_from_this<BeastConnection<Secure>> {
 public:
  using Next = std::conditional_t<Secure, ssl::stream<tcp::socket>, tcp::socket>;

  BeastConnection(const PushContext& context, const WebSocketUrl& url,
                  std::weak_ptr<ConnectionObserver> observer)
      : context_(context),
        reactor(context.reactor),
        url_(url),
        observer_(std::move(observer)),
        resolver_(reactor.context()) {}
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
      if (self->phase_ == Phase::open) return self->lose("the reactor stopped");
      self->fail("the reactor stopped");
    });
    try {
      proxy_ = net::proxyFor(url_.secure, url_.host, net::processEnvironment());
      if constexpr (Secure) {
        tls_ = clientTlsContext(context_.cacertPath);
        ws_.emplace(reactor.context(), *tls_);
      } else {
        ws_.emplace(reactor.context());
      }
    } catch (const std::exception& e) {
      // Reported like any failed attempt, but never from inside open().
      asio::post(reactor.context(), [self = this->shared_from_this(),
                                     what = std::string(e.what())] { self->fail(what); });
      return;
    }
    if (proxy_) context_.logger->debug("Push channel through the proxy %s", proxy_->shown);
    armDeadline(context_.timeouts.connect, "connect");
    resolver_.async_resolve(proxy_ ? proxy_->host : url_.host,
                            std::to_string(proxy_ ? proxy_->port : url_.port),
                            [self = this->shared_from_this()](
                                error_code ec, const tcp::resolver::results_type& results) {
                              self->onResolve(ec, results);
                            });
  }

  void sendText(std::string message) override {
    if (phase_ != Phase::open) return;
    outbox_.push_back(std::move(message));
    if (!writing_) writeNext();
  }

  void abort(std::string why) override {
    if (phase_ == Phase::ended) return;
    if (abortReason_.empty()) abortReason_ = std::move(why);
    resolver_.cancel();
    error_code ignored;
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

  void armDeadline(double limit, const char* step) {
    deadline_ = reactor.callLater(limit, [weak = this->weak_from_this(), limit, step] {
      if (auto self = weak.lock())
        self->abort(fmt::format("{} timed out after {:g} s", step, limit));
    });
  }

  void onResolve(error_code ec, const tcp::resolver::results_type& results) {
    if (ec)
      return fail("resolve " + (proxy_ ? "proxy " + proxy_->host : url_.host) + ": " + why(ec));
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
    beast::get_lowest_layer(*ws_).set_option(tcp::no_delay(true), ignored);
    if (proxy_) return openTunnel();
    startSession();
  }

  // HTTP CONNECT: the proxy opens a TCP connection to the broker and relays bytes both ways;
  // TLS and the WebSocket handshake then run end to end inside it.
  void openTunnel() {
    phase_ = Phase::tunnel;
    tunnelRequest_.emplace(http::verb::connect, url_.hostHeader, 11);
    tunnelRequest_->set(http::field::host, url_.hostHeader);
    tunnelRequest_->set(http::field::user_agent, "quonserver/" QUON_VERSION);
    if (!proxy_->authorization.empty())
      tunnelRequest_->set(http::field::proxy_authorization, proxy_->authorization);
    armDeadline(context_.timeouts.connect, "proxy CONNECT");
    http::async_write(
        beast::get_lowest_layer(*ws_), *tunnelRequest_,
        [self = this->shared_from_this()](error_code ec, std::size_t) {
          if (ec) {
            self->deadline_.cancel();
            return self->fail("CONNECT through " + self->firstHop() + ": " + self->why(ec));
          }
          self->readTunnelAnswer();
        });
  }

  void readTunnelAnswer() {
    tunnelAnswer_.emplace();
    tunnelAnswer_->skip(true);  // an answer to CONNECT has no body, whatever its headers say
    http::async_read(
        beast::get_lowest_layer(*ws_), buffer_, *tunnelAnswer_,
        [self = this->shared_from_this()](error_code ec, std::size_t) { self->onTunnel(ec); });
  }

  void onTunnel(error_code ec) {
    deadline_.cancel();
    const std::string step = "CONNECT to " + where() + " through " + firstHop();
    if (ec) return fail(step + ": " + why(ec));
    const auto& answer = tunnelAnswer_->get();
    if (answer.result_int() / 100 != 2) {
      return fail(fmt::format("{}: HTTP {} {}", step, answer.result_int(),
                              text::outsideText(std::string(answer.reason()))));
    }
    // The broker speaks only once we have: anything here came from the proxy.
    if (buffer_.size() != 0) return fail(step + ": the proxy sent more than its answer");
    tunnelRequest_.reset();
    tunnelAnswer_.reset();
    startSession();
  }

  void startSession() {
    if constexpr (Secure) {
      phase_ = Phase::tls;
      auto& tls = ws_->next_layer();
      // SNI carries host names only; an address is checked against the certificate's IPs.
      error_code notAnAddress;
      asio::ip::make_address(url_.host, notAnAddress);
      if (notAnAddress && !SSL_set_tlsext_host_name(tls.native_handle(), url_.host.c_str()))
        return lose("TLS set-up for " + where() + ": cannot set the server name");
      tls.set_verify_callback(ssl::host_name_verification(url_.host));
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
    ws_->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(http::field::user_agent, "quonserver/" QUON_VERSION);
      req.set(http::field::sec_websocket_protocol, "wamp");
    }));
    ws_->auto_fragment(false);
    ws_->read_message_max(maxIncomingMessage);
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
      if (abortReason_.empty() && response_.result_int() != 0)
        reason += fmt::format(" (HTTP {})", response_.result_int());
      return lose(reason);
    }
    auto chosen = response_.find(http::field::sec_websocket_protocol);
    if (chosen == response_.end() || chosen->value() != "wamp") {
      abort("server at " + url_.shown + " does not speak WAMP (subprotocol \"wamp\" not chosen)");
      return lose(abortReason_);
    }
    phase_ = Phase::open;
    lastFrame_ = reactor.now();
    scheduleIdleCheck(context_.timeouts.idleBeforePing);
    if (auto observer = observer_.lock()) {
      observer->connectionOpen(*this);
    } else {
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
    ws_->text(true);
    ws_->async_write(asio::buffer(outbox_.front()),
                     [self = this->shared_from_this()](error_code ec, std::size_t) {
                       self->writing_ = false;
                       if (ec) return self->abort("write: " + ec.message());
                       self->outbox_.pop_front();
                       if (!self->outbox_.empty() && self->phase_ == Phase::open) self->writeNext();
                     });
  }

  void scheduleIdleCheck(double after) {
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
      if (lastFrame_ >= *pingSent_) {
        pingSent_.reset();
      } else {
        const double waited = seconds(now - *pingSent_);
        if (waited >= limits.pingAnswer) {
          context_.logger->debug("No answer from %s within %g s of a ping; dropping the connection",
                                 url_.shown, limits.pingAnswer);
          return abort(fmt::format("no answer to a ping within {:g} s", limits.pingAnswer));
        }
        return scheduleIdleCheck(limits.pingAnswer - waited);
      }
    }
    const double idle = seconds(now - lastFrame_);
    if (idle < limits.idleBeforePing) return scheduleIdleCheck(limits.idleBeforePing - idle);
    pingSent_ = now;
    if (!pinging_) {
      pinging_ = true;
      ws_->async_ping({}, [self = this->shared_from_this()](error_code ec) {
        self->pinging_ = false;
        if (ec) self->abort("ping: " + ec.message());
      });
    }
    scheduleIdleCheck(limits.pingAnswer);
  }

  void fail(const std::string& reason) {
    if (phase_ == Phase::ended) return;
    end();
    if (auto observer = observer_.lock()) observer->connectionFailed(reason);
  }

  void lose(const std::string& reason) {
    if (phase_ == Phase::ended) return;
    end();
    if (auto observer = observer_.lock()) observer->connectionLost(reason);
  }

  void end() {
    phase_ = Phase::ended;
    reactor.removeShutdownTrigger(shutdownTrigger_);
    deadline_.cancel();
    idleCheck_.cancel();
    error_code ignored;
    if (ws_) beast::get_lowest_layer(*ws_).close(ignored);
  }

  PushContext context_;
  Reactor& reactor;
  WebSocketUrl url_;
  std::weak_ptr<ConnectionObserver> observer_;
  tcp::resolver resolver_;
  std::optional<net::ProxyRoute> proxy_;
  std::optional<http::request<http::empty_body>> tunnelRequest_;
  std::optional<http::response_parser<http::empty_body>> tunnelAnswer_;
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
  Reactor::Clock::time_point lastFrame_{};
  std::optional<Reactor::Clock::time_point> pingSent_;
};

}  // namespace

std::shared_ptr<WebSocketConnection> WebSocketConnection::open(
    const PushContext& context, const WebSocketUrl& url,
    std::weak_ptr<ConnectionObserver> observer) {
  if (url.secure) {
    auto c = std::make_shared<BeastConnection<true>>(context, url, std::move(observer));
    c->start();
    return c;
  }
  auto c = std::make_shared<BeastConnection<false>>(context, url, std::move(observer));
  c->start();
  return c;
}

}  // namespace quonserver::push
