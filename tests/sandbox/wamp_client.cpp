// SPDX-License-Identifier: Apache-2.0
// Beast WebSocket client for the tests: one read is always outstanding once connected, so
// pings are answered and messages queue up between receive() calls.
#include "tests/sandbox/wamp_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <regex>

namespace quonserver::sandbox::testing {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

struct WampClient::Impl {
  explicit Impl(const std::string& caFile) : tls(asio::ssl::context::tls_client) {
    if (!caFile.empty()) {
      tls.load_verify_file(caFile);
      tls.set_verify_mode(asio::ssl::verify_peer);
    }
  }

  // Calls `f` on whichever stream connect() engaged; it does nothing before connect().
  template <class F>
  void visit(F&& f) {
    if (plain) f(*plain);
    if (secure) f(*secure);
  }

  // Runs the I/O context until `done()` or the deadline.
  template <class Done>
  bool runUntil(Done done, std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    // An io_context that ran out of work stays stopped until restart(), so each wait must restart
    // it.
    ioc.restart();
    while (!done())
      if (ioc.run_one_until(deadline) == 0) return done();  // deadline passed or no work left
    return true;
  }

  template <class Ws>
  void startRead(Ws& ws) {
    // Each completion handler issues the next read, so one read stays pending and messages queue
    // in `frames` between receive() calls.
    ws.async_read(buffer, [this, &ws](beast::error_code ec, std::size_t) {
      if (ec) {
        ended = true;
        // A close code is recorded only after a close frame; a dropped TCP connection ends with
        // another error and leaves it 0.
        if (ec == websocket::error::closed) closeCode = ws.reason().code;
        return;
      }
      // got_text() distinguishes text from binary messages; consuming the buffer keeps the next
      // message from being appended to this one.
      frames.push_back({ws.got_text(), beast::buffers_to_string(buffer.data())});
      buffer.consume(buffer.size());
      startRead(ws);
    });
  }

  asio::io_context ioc;
  asio::ssl::context tls;
  std::optional<PlainWs> plain;
  std::optional<SecureWs> secure;
  beast::flat_buffer buffer;
  websocket::response_type response;
  std::deque<Frame> frames;
  bool ended = false, pong = false;
  unsigned closeCode = 0;
  // Counter for call ids: a fresh client's first authreq is "authreq-0", its auth "auth-1".
  int nextCall = 0;
};

WampClient::WampClient(std::string caFile) : impl_(std::make_unique<Impl>(caFile)) {}
// Closes the raw socket without a WebSocket close frame and ignores any error.
WampClient::~WampClient() {
  impl_->visit([](auto& ws) {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  });
}

bool WampClient::connect(const std::string& url, bool offerWamp, std::chrono::milliseconds within) {
  static const std::regex pattern(R"((wss?)://([^:/]+):(\d+)(/.*)?)");
  std::smatch m;
  if (!std::regex_match(url, m, pattern)) return false;
  bool tls = m[1] == "wss";
  std::string host = m[2], port = m[3], target = m[4].matched ? std::string(m[4]) : "/";
  Impl& d = *impl_;
  if (tls)
    d.secure.emplace(beast::tcp_stream(d.ioc), d.tls);
  else
    d.plain.emplace(beast::tcp_stream(d.ioc));

  bool ok = false, finished = false;
  d.visit([&](auto& ws) {
    beast::error_code ec;
    tcp::resolver resolver(d.ioc);
    auto endpoints = resolver.resolve(host, port, ec);
    // Resolution and the TCP connect are synchronous and use only the first endpoint.
    if (!ec) beast::get_lowest_layer(ws).socket().connect(*endpoints.begin(), ec);
    if (ec) {
      finished = true;
      return;
    }
    auto handshake = [&, target, offerWamp] {
      // Sec-WebSocket-Protocol: wamp is offered only when `offerWamp` is set.
      ws.set_option(websocket::stream_base::decorator([offerWamp](websocket::request_type& req) {
        if (offerWamp) req.set(beast::http::field::sec_websocket_protocol, "wamp");
      }));
      // `d.response` keeps the server's reply, which handshakeStatus() and subprotocol() read
      // later.
      ws.async_handshake(d.response, host + ":" + port, target, [&](beast::error_code ec) {
        finished = true;
        ok = !ec;
      });
    };
    if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, SecureWs>) {
      ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                      [&, handshake](beast::error_code ec) {
                                        if (ec) {
                                          finished = true;
                                          return;
                                        }
                                        handshake();
                                      });
    } else {
      handshake();
    }
  });
  // On a timeout `ok` stays false, so connect() fails.
  d.runUntil([&] { return finished; }, within);
  if (!ok) return false;
  d.visit([&](auto& ws) {
    // Pongs arrive as control frames, not messages; the callback records them for ping().
    ws.control_callback([&d](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) d.pong = true;
    });
    d.startRead(ws);
  });
  return true;
}

unsigned WampClient::handshakeStatus() const {
  return impl_->response.result_int();
}
std::string WampClient::subprotocol() const {
  return std::string(impl_->response[beast::http::field::sec_websocket_protocol]);
}

// text(true) selects the opcode for this write; write errors are ignored and the call returns once
// the write finishes or after 3 s.
void WampClient::sendText(const std::string& text) {
  bool done = false;
  impl_->visit([&](auto& ws) {
    ws.text(true);
    ws.async_write(asio::buffer(text), [&](beast::error_code, std::size_t) { done = true; });
  });
  impl_->runUntil([&] { return done; }, 3s);
}

void WampClient::sendBinary(const std::string& data) {
  bool done = false;
  impl_->visit([&](auto& ws) {
    ws.binary(true);
    ws.async_write(asio::buffer(data), [&](beast::error_code, std::size_t) { done = true; });
  });
  impl_->runUntil([&] { return done; }, 3s);
}

std::optional<WampClient::Frame> WampClient::receive(std::chrono::milliseconds within) {
  Impl& d = *impl_;
  // Stops as soon as a frame is queued or the connection has ended; frames received before the end
  // are still returned.
  d.runUntil([&] { return !d.frames.empty() || d.ended; }, within);
  if (d.frames.empty()) return std::nullopt;
  Frame f = std::move(d.frames.front());
  d.frames.pop_front();
  return f;
}

std::optional<nlohmann::json> WampClient::receiveJson(std::chrono::milliseconds within) {
  auto frame = receive(within);
  if (!frame || !frame->text) return std::nullopt;
  // With exceptions disabled, invalid JSON yields a discarded value instead of throwing.
  auto parsed = nlohmann::json::parse(frame->payload, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

bool WampClient::closed() const {
  return impl_->ended;
}
unsigned WampClient::closeCode() const {
  return impl_->closeCode;
}

bool WampClient::waitClosed(std::chrono::milliseconds within) {
  // True only if the connection ends within the deadline.
  return impl_->runUntil([&] { return impl_->ended; }, within);
}

bool WampClient::ping(std::chrono::milliseconds within) {
  Impl& d = *impl_;
  // Reset first so that a pong from an earlier ping does not count.
  d.pong = false;
  d.visit([&](auto& ws) { ws.async_ping({}, [](beast::error_code) {}); });
  return d.runUntil([&] { return d.pong; }, within);
}

std::optional<nlohmann::json> WampClient::welcomeAndAuthenticate() {
  auto welcome = receiveJson();
  // The first message must be WELCOME (type 0).
  if (!welcome || (*welcome)[0] != 0) return std::nullopt;
  std::string first = "authreq-" + std::to_string(impl_->nextCall++);
  send({2, first, "http://api.wamp.ws/procedure#authreq", nullptr, nullptr});
  auto challenge = receiveJson();
  // The reply must carry this call's id.
  if (!challenge || (*challenge)[1] != first) return std::nullopt;
  // A CALLERROR to authreq is returned as is, so a refusal can be checked by the caller.
  if ((*challenge)[0] != 3) return challenge;
  std::string second = "auth-" + std::to_string(impl_->nextCall++);
  send({2, second, "http://api.wamp.ws/procedure#auth", nullptr});
  return receiveJson();
}

}  // namespace quonserver::sandbox::testing
