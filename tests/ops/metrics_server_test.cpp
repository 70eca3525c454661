// SPDX-License-Identifier: Apache-2.0
// The health and metrics listener over real loopback connections: both endpoints, bad
// requests, slow and surplus clients, and closing.
#include "quonserver/ops/metrics_server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <mutex>
#include <thread>

#include "quonserver/ops/metrics.h"
#include "quonserver/time/system_time.h"
#include "tests/support/prometheus_text.h"

namespace quonserver::ops {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A blocking client connection with a receive time-out, so a server that never answers
// fails the test instead of hanging it.
class Client {
 public:
  explicit Client(const tcp::endpoint& server) : socket_(ioc_) {
    socket_.connect(server);
    timeval timeout{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Everything until the server closes; "<timeout>" if it does not within 10 s.
  std::string readToEnd() {
    std::string out;
    char buffer[4096];
    while (true) {
      boost::system::error_code ec;
      auto n = socket_.read_some(asio::buffer(buffer), ec);
      out.append(buffer, n);
      if (ec == asio::error::eof || ec == asio::error::connection_reset) return out;
      if (ec) return out + "<timeout>";
    }
  }
  // One response of a kept-alive connection: its header and a Content-Length body.
  std::string readResponse() {
    while (true) {
      auto headerEnd = pending_.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        auto at = pending_.find("Content-Length: ");
        auto length = std::stoul(pending_.substr(at + 16));
        auto total = headerEnd + 4 + length;
        if (pending_.size() >= total) {
          auto response = pending_.substr(0, total);
          pending_.erase(0, total);
          return response;
        }
      }
      char buffer[4096];
      boost::system::error_code ec;
      auto n = socket_.read_some(asio::buffer(buffer), ec);
      if (ec) return pending_ + "<" + ec.message() + ">";
      pending_.append(buffer, n);
    }
  }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  std::string pending_;
};

std::string statusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

std::string body(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

std::string get(const tcp::endpoint& server, const std::string& target) {
  Client client(server);
  client.send("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  return client.readToEnd();
}

class MetricsServerTest : public ::testing::Test {
 protected:
  void start(MetricsServerLimits limits = {}) {
    server_.emplace(
        ioc_, time_, "127.0.0.1:0",
        [this] {
          ++healthCalls_;
          std::lock_guard lock(mutex_);
          if (healthThrows_) throw std::runtime_error("health check broke");
          return health_;
        },
        [this] { return metrics_.render(); }, limits);
    endpoint_ = server_->localEndpoint();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    if (!thread_.joinable()) return;
    asio::post(ioc_, [this] { server_.reset(); });
    guard_.reset();
    thread_.join();  // returns only once the server left nothing pending
  }
  void setHealth(HealthReport report, bool throws = false) {
    std::lock_guard lock(mutex_);
    health_ = std::move(report);
    healthThrows_ = throws;
  }
  // Runs `f` on the io_context's thread and waits for it.
  void onServerThread(std::function<void()> f) {
    std::promise<void> done;
    asio::post(ioc_, [&] {
      f();
      done.set_value();
    });
    done.get_future().get();
  }

  // Real time: the server's socket deadlines run on it too.
  time::SystemTime time_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{ioc_.get_executor()};
  Metrics metrics_{time_.wallNow()};
  std::optional<MetricsServer> server_;
  tcp::endpoint endpoint_;
  std::thread thread_;
  std::mutex mutex_;
  HealthReport health_{true, ""};
  bool healthThrows_ = false;
  std::atomic<int> healthCalls_{0};
};

// The status page is served only once asked for, at / as HTML that can run nothing and at
// /status.json; like every path it only reads: any other method is refused.
TEST_F(MetricsServerTest, TheStatusPageIsServedReadOnlyOnceAskedFor) {
  start();
  EXPECT_EQ(statusLine(get(endpoint_, "/")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(statusLine(get(endpoint_, "/status.json")), "HTTP/1.1 404 Not Found");

  onServerThread([this] {
    server_->serveStatus([] { return std::string("<p>page</p>"); },
                         [] { return std::string("{\"page\": true}"); });
  });
  auto page = get(endpoint_, "/?refresh=1");
  EXPECT_EQ(statusLine(page), "HTTP/1.1 200 OK");
  EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << page;
  EXPECT_NE(page.find("Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline';"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << page;
  EXPECT_EQ(body(page), "<p>page</p>");
  auto json = get(endpoint_, "/status.json");
  EXPECT_EQ(statusLine(json), "HTTP/1.1 200 OK");
  EXPECT_NE(json.find("Content-Type: application/json\r\n"), std::string::npos) << json;
  EXPECT_EQ(body(json), "{\"page\": true}");

  for (const char* method : {"POST", "PUT", "DELETE", "HEAD", "PATCH"}) {
    for (const char* target : {"/", "/status.json"}) {
      Client client(endpoint_);
      client.send(std::string(method) + " " + target +
                  " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      auto reply = client.readToEnd();
      EXPECT_EQ(statusLine(reply), "HTTP/1.1 405 Method Not Allowed") << method << " " << target;
      EXPECT_NE(reply.find("Allow: GET\r\n"), std::string::npos) << reply;
    }
  }
}

TEST_F(MetricsServerTest, HealthzFollowsTheHealthFunction) {
  start();
  auto ok = get(endpoint_, "/healthz");
  EXPECT_EQ(statusLine(ok), "HTTP/1.1 200 OK");
  EXPECT_EQ(body(ok), "ok\n");

  setHealth({false, "push session not subscribed\nsince 12:00"});
  auto down = get(endpoint_, "/healthz");
  EXPECT_EQ(statusLine(down), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(body(down), "push session not subscribed since 12:00\n");

  setHealth({}, true);
  auto broken = get(endpoint_, "/healthz");
  EXPECT_EQ(statusLine(broken), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(body(broken), "health check broke\n");
  EXPECT_EQ(healthCalls_, 3);

  // The server survived the exception.
  setHealth({true, ""});
  EXPECT_EQ(statusLine(get(endpoint_, "/healthz")), "HTTP/1.1 200 OK");

  // Healthy, with the work in progress named.
  setHealth({true, "handing over job 7 for 140 s"});
  auto busy = get(endpoint_, "/healthz");
  EXPECT_EQ(statusLine(busy), "HTTP/1.1 200 OK");
  EXPECT_EQ(body(busy), "ok: handing over job 7 for 140 s\n");
}

TEST_F(MetricsServerTest, MetricsServesTheRenderedTextAsPrometheusText) {
  metrics_.jobHandled();
  metrics_.documentHandedOver(4096, 250ms);
  metrics_.httpRequest(requestPathTemplate("/updjob?id=42"), 200);
  start();
  auto response = get(endpoint_, "/metrics");
  ASSERT_EQ(statusLine(response), "HTTP/1.1 200 OK");
  EXPECT_NE(response.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos);
  auto text = testing::parsePrometheusText(body(response));
  EXPECT_EQ(text.value("quonserver_jobs_handled_total"), 1);
  EXPECT_EQ(text.value("quonserver_document_bytes_handed_over_total"), 4096);
  EXPECT_EQ(text.value("quonserver_http_requests_total", {{"path", "/updjob"}, {"status", "200"}}),
            1);
  // Label values come from the fixed sets only; the job id of the request is not among them.
  for (const auto& s : text.families.at("quonserver_http_requests_total").samples) {
    EXPECT_EQ(s.labels.at("path"), "/updjob");
    EXPECT_EQ(s.labels.at("status"), "200");
  }
}

struct BadRequest {
  const char* name;
  std::string request;
  std::string status;
};

void PrintTo(const BadRequest& c, std::ostream* os) {
  *os << c.name;
}

class MetricsServerBadRequestTest : public MetricsServerTest,
                                    public ::testing::WithParamInterface<BadRequest> {};

TEST_P(MetricsServerBadRequestTest, GetsAClearStatusAndTheServerGoesOn) {
  start();
  Client client(endpoint_);
  client.send(GetParam().request);
  auto response = client.readToEnd();
  EXPECT_EQ(statusLine(response), GetParam().status) << response;
  EXPECT_EQ(healthCalls_, 0);
  EXPECT_EQ(statusLine(get(endpoint_, "/healthz")), "HTTP/1.1 200 OK");
}

INSTANTIATE_TEST_SUITE_P(
    Requests, MetricsServerBadRequestTest,
    ::testing::Values(
        BadRequest{"WrongPath", "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                   "HTTP/1.1 404 Not Found"},
        BadRequest{"Root", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                   "HTTP/1.1 404 Not Found"},
        BadRequest{
            "Post",
            "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi",
            "HTTP/1.1 405 Method Not Allowed"},
        BadRequest{"Delete", "DELETE /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                   "HTTP/1.1 405 Method Not Allowed"},
        BadRequest{
            "HugeHeader",
            "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(20000, 'a') + "\r\n\r\n",
            "HTTP/1.1 431 Request Header Fields Too Large"},
        BadRequest{"ManyHeaders",
                   [] {
                     std::string r = "GET /metrics HTTP/1.1\r\n";
                     for (int i = 0; i < 1000; ++i) r += "X-" + std::to_string(i) + ": v\r\n";
                     return r + "\r\n";
                   }(),
                   "HTTP/1.1 431 Request Header Fields Too Large"},
        BadRequest{"HugeBody",
                   "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" +
                       std::string(8000, 'b'),
                   "HTTP/1.1 413 Payload Too Large"},
        BadRequest{"NotHttp", "HELLO THERE\r\n\r\n", "HTTP/1.1 400 Bad Request"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MetricsServerTest, MethodNotAllowedNamesTheAllowedMethod) {
  start();
  Client client(endpoint_);
  client.send("PUT /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(client.readToEnd().find("\r\nAllow: GET\r\n"), std::string::npos);
}

TEST_F(MetricsServerTest, KeptAliveConnectionServesSeveralRequests) {
  start();
  Client client(endpoint_);
  client.send(
      "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /metrics?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = client.readResponse();
  auto second = client.readResponse();
  EXPECT_EQ(statusLine(first), "HTTP/1.1 200 OK");
  EXPECT_EQ(body(first), "ok\n");
  EXPECT_EQ(statusLine(second), "HTTP/1.1 200 OK");
  EXPECT_NO_THROW(testing::parsePrometheusText(body(second)));
}

// A client that stops half-way through its request is cut off after the deadline, and
// while it dawdles other clients are served.
TEST_F(MetricsServerTest, SlowClientIsClosedWithoutHoldingUpOthers) {
  start({.ioTimeout = 300ms});
  Client slow(endpoint_);
  slow.send("GET /metr");
  EXPECT_EQ(statusLine(get(endpoint_, "/healthz")), "HTTP/1.1 200 OK");
  EXPECT_EQ(slow.readToEnd(), "");  // closed, nothing answered, no 10 s receive time-out
  Client idle(endpoint_);           // keeps a connection open without sending anything
  EXPECT_EQ(idle.readToEnd(), "");
}

TEST_F(MetricsServerTest, ConnectionsBeyondTheCapAreRefused) {
  start({.maxConnections = 2});
  auto first = std::make_unique<Client>(endpoint_);
  Client second(endpoint_);
  first->send("GET /heal");
  second.send("GET /heal");
  auto refused = get(endpoint_, "/healthz");
  EXPECT_EQ(statusLine(refused), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(body(refused), "too many connections\n");

  // A freed slot is taken again once the server has seen the close.
  first.reset();
  std::string answer;
  for (int attempt = 0; attempt < 200; ++attempt) {
    answer = get(endpoint_, "/healthz");
    if (statusLine(answer) == "HTTP/1.1 200 OK") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
  second.send("thz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusLine(second.readToEnd()), "HTTP/1.1 200 OK");
}

// At the cap, a client that has sent nothing for a while gives its place to a new one; a
// client that has only just connected keeps it, and the newcomer is refused at once.
TEST_F(MetricsServerTest, IdleConnectionGivesWayOnceItHasWaited) {
  start({.maxConnections = 1, .evictAfter = 200ms});
  Client idle(endpoint_);
  auto early = get(endpoint_, "/healthz");
  EXPECT_EQ(statusLine(early), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(body(early), "too many connections\n");
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(statusLine(get(endpoint_, "/healthz")), "HTTP/1.1 200 OK");
  EXPECT_EQ(idle.readToEnd(), "");  // closed without an answer
}

// Raises this process's soft descriptor limit for the test's own client sockets; the server
// side needs only a few dozen.
bool allowDescriptors(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// A thousand clients that connect and send nothing: accepting goes on, each is answered or
// closed, and a health probe is answered within a second, with the real health once an idle
// place can be given up.
TEST_F(MetricsServerTest, ThousandIdleConnectionsDoNotSilenceTheListener) {
  if (!allowDescriptors(1200)) GTEST_SKIP() << "cannot open 1,200 descriptors";
  start({.ioTimeout = 3s, .evictAfter = 300ms});
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<Client>(endpoint_));

  auto timedGet = [&] {
    auto started = std::chrono::steady_clock::now();
    auto response = get(endpoint_, "/healthz");
    return std::pair(response, std::chrono::steady_clock::now() - started);
  };
  auto [first, firstTook] = timedGet();
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK") ||
              first.starts_with("HTTP/1.1 503 Service Unavailable"))
      << first;
  EXPECT_LT(firstTook, 1s);
  std::this_thread::sleep_for(350ms);
  auto [second, secondTook] = timedGet();
  EXPECT_EQ(statusLine(second), "HTTP/1.1 200 OK");
  EXPECT_EQ(body(second), "ok\n");
  EXPECT_LT(secondTook, 1s);

  // Every idle client was refused at once or closed (at the latest by the request deadline).
  int refused = 0;
  for (auto& client : idle) {
    auto got = client->readToEnd();
    if (got.empty()) continue;
    EXPECT_EQ(statusLine(got), "HTTP/1.1 503 Service Unavailable");
    ++refused;
  }
  EXPECT_GT(refused, 0);
}

TEST_F(MetricsServerTest, CloseDropsOpenConnectionsAndStopsListening) {
  start();
  Client open(endpoint_);
  open.send("GET /heal");
  onServerThread([this] { server_->close(); });
  EXPECT_EQ(open.readToEnd(), "");
  EXPECT_THROW(Client late(endpoint_), boost::system::system_error);
  EXPECT_EQ(healthCalls_, 0);
}

TEST(MetricsServerListenTest, AddressInUseNamesTheAddress) {
  time::SystemTime time;
  asio::io_context ioc;
  MetricsServer first(
      ioc, time, "127.0.0.1:0",
      [] {
        return HealthReport{true, ""};
      },
      [] { return std::string(); });
  auto taken = "127.0.0.1:" + std::to_string(first.localEndpoint().port());
  try {
    MetricsServer second(
        ioc, time, taken,
        [] {
          return HealthReport{true, ""};
        },
        [] { return std::string(); });
    FAIL() << "bound twice";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("cannot listen on " + taken + ": bind: "))
        << e.what();
  }
}

}  // namespace
}  // namespace quonserver::ops
