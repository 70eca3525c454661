// SPDX-License-Identifier: Apache-2.0
// Accept loop and one connection object per client for the health and metrics listener.
#include "quonserver/ops/metrics_server.h"

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "quonserver/net/listen_address.h"

namespace quonserver::ops {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// GET carries no body; a small one is read and ignored, a larger one is refused with 413.
constexpr std::uint64_t kBodyLimit = 4096;
// After an answer that ends the connection: how long and how much input is still read.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kDrainLimit = 1 << 20;

class Connection;

}  // namespace

struct MetricsServer::Shared {
  Shared(asio::io_context& ioc, const time::TimeSource& time, HealthCheck health, Render metrics,
         MetricsServerLimits limits)
      : time(time),
        acceptor(ioc),
        retry(ioc),
        health(std::move(health)),
        metrics(std::move(metrics)),
        limits(limits) {}

  const time::TimeSource& time;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  HealthCheck health;
  Render metrics;
  Render statusHtml, statusJson;
  MetricsServerLimits limits;
  bool closed = false;
  std::size_t serving = 0;
  std::size_t lingering = 0;  // refused connections still reading what their client sends
  std::vector<std::weak_ptr<Connection>> connections;
};

namespace {

std::string oneLine(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return text;
}

http::response<http::string_body> reply(
    http::status status, std::string body,
    std::string_view contentType = "text/plain; charset=utf-8") {
  http::response<http::string_body> response{status, 11};
  response.set(http::field::content_type, contentType);
  response.set(http::field::cache_control, "no-store");
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

// The page runs no script and loads nothing: a text that escaped its escaping still could not.
http::response<http::string_body> statusPage(std::string html) {
  auto response = reply(http::status::ok, std::move(html), "text/html; charset=utf-8");
  response.set("Content-Security-Policy",
               "default-src 'none'; style-src 'unsafe-inline'; img-src data:; "
               "frame-ancestors 'none'; form-action 'none'; base-uri 'none'");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  return response;
}

// One client. A refused one (beyond the cap) gets its 503 at once without being read.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<MetricsServer::Shared> shared, tcp::socket socket, bool refused)
      : shared_(std::move(shared)),
        stream_(std::move(socket)),
        refused_(refused),
        // Past this many, a refused connection is closed right after its 503 instead of
        // lingering: a flood then holds no more descriptors than the cap allows.
        lingers_(!refused || shared_->lingering < shared_->limits.maxConnections) {
    if (!refused_) ++shared_->serving;
    if (refused_ && lingers_) ++shared_->lingering;
  }
  ~Connection() {
    stopServing();
    if (refused_ && lingers_) --shared_->lingering;
  }

  void start() {
    if (refused_)
      return send(reply(http::status::service_unavailable, "too many connections\n"), false);
    readRequest();
  }

  // Closes the socket and cancels the deadline timer, so nothing of this connection is left
  // pending on the io_context.
  void closeNow() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  // Waiting for a request of which nothing has arrived yet (a fresh or kept-alive connection
  // that sends nothing): such a one may give its place to a new client. Since when, if so.
  std::optional<std::chrono::steady_clock::time_point> idleSince() {
    if (refused_ || released_ || !parser_ || buffer_.size() > 0 || parser_->got_some())
      return std::nullopt;
    beast::error_code ec;
    if (stream_.socket().available(ec) > 0 || ec) return std::nullopt;
    return waitingSince_;
  }

  // Frees its place among the served at once and closes.
  void evict() {
    stopServing();
    closeNow();
  }

 private:
  void stopServing() {
    if (!refused_ && !std::exchange(released_, true)) --shared_->serving;
  }

  void readRequest() {
    parser_.emplace();
    parser_->header_limit(shared_->limits.headerLimit);
    parser_->body_limit(kBodyLimit);
    waitingSince_ = shared_->time.steadyNow();
    // The whole request must arrive within the limit, however it trickles in.
    stream_.expires_after(shared_->limits.ioTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (shared_->closed) return;
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == asio::error::eof)
      return closeNow();
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
      return send(
          reply(http::status::request_header_fields_too_large, "request header too large\n"),
          false);
    if (ec == http::error::body_limit)
      return send(reply(http::status::payload_too_large, "request body too large\n"), false);
    if (ec) return send(reply(http::status::bad_request, "bad request\n"), false);

    const auto& request = parser_->get();
    send(answer(request), request.keep_alive());
  }

  http::response<http::string_body> answer(const http::request<http::string_body>& request) {
    std::string_view target = request.target();
    auto path = target.substr(0, target.find('?'));
    const bool status = (path == "/" || path == "/status.json") && shared_->statusHtml;
    bool known = path == "/healthz" || path == "/metrics" || status;
    if (!known) return reply(http::status::not_found, "not found\n");
    if (request.method() != http::verb::get) {
      auto response = reply(http::status::method_not_allowed, "method not allowed\n");
      response.set(http::field::allow, "GET");
      return response;
    }
    try {
      if (path == "/metrics")
        return reply(http::status::ok, shared_->metrics(),
                     "text/plain; version=0.0.4; charset=utf-8");
      if (path == "/status.json")
        return reply(http::status::ok, shared_->statusJson(), "application/json");
      if (path == "/") return statusPage(shared_->statusHtml());
      HealthReport health = shared_->health();
      if (health.healthy)
        return reply(http::status::ok,
                     health.reason.empty() ? "ok\n" : "ok: " + oneLine(health.reason) + "\n");
      return reply(http::status::service_unavailable, oneLine(health.reason) + "\n");
    } catch (const std::exception& e) {
      return reply(http::status::internal_server_error, oneLine(e.what()) + "\n");
    } catch (...) {
      return reply(http::status::internal_server_error, "internal error\n");
    }
  }

  void send(http::response<http::string_body> response, bool keepAlive) {
    response_ = std::move(response);
    response_.keep_alive(keepAlive);
    stream_.expires_after(shared_->limits.ioTimeout);
    http::async_write(
        stream_, response_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); });
  }

  void onWrite(beast::error_code ec) {
    if (shared_->closed) return;
    if (ec) return closeNow();
    if (response_.keep_alive()) return readRequest();
    if (!lingers_) return closeNow();
    // Closing with unread input would reset the connection and could destroy the reply
    // before the client reads it: end our side, then read and drop what the client still
    // sends, for a short while.
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(
        std::min<std::chrono::steady_clock::duration>(shared_->limits.ioTimeout, kLingerTime));
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(discard_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (self->shared_->closed) return;
                              self->drained_ += n;
                              if (ec || self->drained_ > kDrainLimit) return self->closeNow();
                              self->drain();
                            });
  }

  std::shared_ptr<MetricsServer::Shared> shared_;
  beast::tcp_stream stream_;
  const bool refused_;
  const bool lingers_;
  bool released_ = false;  // no longer counted among the served
  std::chrono::steady_clock::time_point waitingSince_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  std::array<char, 4096> discard_;
  std::size_t drained_ = 0;
};

// At the cap, the served connection that has waited longest without sending anything makes
// room, so that a prober still gets its answer while idle connections hold every place. One
// that has just connected is left its chance to send.
void evictIdlest(MetricsServer::Shared& shared) {
  std::shared_ptr<Connection> idlest;
  auto oldest = shared.time.steadyNow() - shared.limits.evictAfter;
  for (const auto& weak : shared.connections) {
    auto connection = weak.lock();
    if (!connection) continue;
    auto since = connection->idleSince();
    if (since && *since <= oldest) {
      idlest = std::move(connection);
      oldest = *since;
    }
  }
  if (idlest) idlest->evict();
}

// Accepting never stops: beyond the cap a client is still answered, with 503.
void accept(const std::shared_ptr<MetricsServer::Shared>& shared) {
  shared->acceptor.async_accept([shared](beast::error_code ec, tcp::socket socket) {
    if (shared->closed || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of spinning.
      shared->retry.expires_after(std::chrono::milliseconds(200));
      shared->retry.async_wait([shared](beast::error_code waitError) {
        if (!waitError && !shared->closed) accept(shared);
      });
      return;
    }
    std::erase_if(shared->connections, [](const auto& weak) { return weak.expired(); });
    if (shared->serving >= shared->limits.maxConnections) evictIdlest(*shared);
    bool refused = shared->serving >= shared->limits.maxConnections;
    auto connection = std::make_shared<Connection>(shared, std::move(socket), refused);
    shared->connections.push_back(connection);
    connection->start();
    accept(shared);
  });
}

}  // namespace

MetricsServer::MetricsServer(asio::io_context& ioc, const time::TimeSource& time,
                             std::string_view listen, HealthCheck health, Render metrics,
                             MetricsServerLimits limits)
    : shared_(std::make_shared<Shared>(ioc, time, std::move(health), std::move(metrics), limits)) {
  auto endpoint = net::parseListenAddress(listen);
  auto& acceptor = shared_->acceptor;
  beast::error_code ec;
  auto fail = [&](std::string_view step) {
    return std::runtime_error(
        fmt::format("cannot listen on {}: {}: {}", listen, step, ec.message()));
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) throw fail("open");
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) throw fail("reuse");
  acceptor.bind(endpoint, ec);
  if (ec) throw fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw fail("listen");
  accept(shared_);
}

MetricsServer::~MetricsServer() {
  close();
}

void MetricsServer::serveStatus(Render html, Render json) {
  if (shared_->closed) return;
  shared_->statusHtml = std::move(html);
  shared_->statusJson = std::move(json);
}

tcp::endpoint MetricsServer::localEndpoint() const {
  beast::error_code ec;
  return shared_->acceptor.local_endpoint(ec);
}

void MetricsServer::close() {
  if (shared_->closed) return;
  shared_->closed = true;
  beast::error_code ignored;
  shared_->acceptor.close(ignored);
  shared_->retry.cancel();
  for (auto& weak : shared_->connections)
    if (auto connection = weak.lock()) connection->closeNow();
  shared_->connections.clear();
  // The callbacks may refer to objects that die with the caller; queued handlers only see
  // `closed`.
  shared_->health = nullptr;
  shared_->metrics = nullptr;
  shared_->statusHtml = nullptr;
  shared_->statusJson = nullptr;
}

}  // namespace quonserver::ops
