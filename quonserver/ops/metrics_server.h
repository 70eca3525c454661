// SPDX-License-Identifier: Apache-2.0
// The opt-in health and metrics listener: plain HTTP/1.1 on the io_context it is given (the
// reactor's in production). GET /healthz answers 200 "ok" or 503 with one line saying why;
// GET /metrics answers the rendered metrics; GET / and GET /status.json the status page as HTML
// and as JSON, once serveStatus has been called. Bad input is answered with a status and the
// connection closed; nothing here ever throws into the io_context.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quonserver/time/time_source.h"

namespace quonserver::ops {

struct HealthReport {
  bool healthy = false;
  // One line: why, shown with the 503; or, when healthy, what is in progress ("ok: <reason>"),
  // empty for a plain "ok".
  std::string reason;
};

struct MetricsServerLimits {
  // Bounds reading one whole request (and waiting for the next on a kept-alive connection) and
  // writing one reply; a client slower than this is disconnected.
  std::chrono::steady_clock::duration ioTimeout = std::chrono::seconds(5);
  // A request whose header is larger gets 431.
  std::uint32_t headerLimit = 8 * 1024;
  // Connections served at once. A new one beyond them takes the place of the served one that
  // has waited longest without sending anything, once that one has waited `evictAfter`;
  // otherwise it gets 503 at once. At most as many refused ones are kept open to read what
  // their clients still send.
  std::size_t maxConnections = 16;
  std::chrono::steady_clock::duration evictAfter = std::chrono::seconds(1);
};

class MetricsServer {
 public:
  using HealthCheck = std::function<HealthReport()>;
  using Render = std::function<std::string()>;

  // Binds and listens at once; throws std::invalid_argument for a bad address text and
  // std::runtime_error naming the address when it cannot listen. The callbacks run on the
  // io_context's thread, once per request; an exception from them becomes a 500.
  // Construct, use and destroy on the thread that runs `ioc` (or while nothing runs it);
  // `ioc` must outlive every handler still queued on it. Idle connections are timed on `time`,
  // which must outlive this and move on its own, as the socket time-outs are real.
  MetricsServer(boost::asio::io_context& ioc, const time::TimeSource& time, std::string_view listen,
                HealthCheck health, Render metrics, MetricsServerLimits limits = {});
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Serves the status page at / (`html`) and /status.json (`json`) from now on; the callbacks
  // run like the others.
  void serveStatus(Render html, Render json);

  boost::asio::ip::tcp::endpoint localEndpoint() const;
  // Stops accepting and drops every open connection. The callbacks are not called again.
  void close();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace quonserver::ops
