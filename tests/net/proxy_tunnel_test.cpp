// SPDX-License-Identifier: Apache-2.0
// The CONNECT tunnel both network paths open: the request on the wire, each kind of answer,
// and a sweep that fails every I/O step in turn (and reads one byte at a time) to show that
// each failure ends the attempt once, with the step that failed and its error.
#include "quonserver/net/proxy_tunnel.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quonserver::testing {
namespace {

namespace beast = boost::beast;
using Step = net::TunnelResult::Step;

const net::ProxyRoute kProxy{.host = "127.0.0.1",
                             .port = 3128,
                             .shown = "http://127.0.0.1:3128",
                             .authorization = "Basic cmVsYXk6aHVudGVyMg=="};

struct Outcome {
  int calls = 0;  // how often the handler ran: once, always
  net::TunnelResult result;
  std::string sent;  // what the proxy received
};

// Runs one attempt against a proxy that answers `answer` and, when `closes`, closes after it.
Outcome attempt(const std::string& answer, bool closes, beast::test::fail_count* failAt = nullptr,
                std::size_t readSize = 0) {
  boost::asio::io_context io;
  std::optional<beast::test::stream> relay;
  if (failAt) {
    relay.emplace(io, *failAt);
  } else {
    relay.emplace(io);
  }
  beast::test::stream proxy(io);
  relay->connect(proxy);
  if (readSize) relay->read_size(readSize);
  relay->append(answer);
  if (closes) proxy.close();
  beast::flat_buffer buffer;
  Outcome out;
  net::asyncOpenTunnel(*relay, buffer, "[::1]:8443", kProxy, [&out](net::TunnelResult r) {
    ++out.calls;
    out.result = std::move(r);
  });
  EXPECT_EQ(out.calls, 0) << "the handler ran inside the call";
  io.run();
  out.sent = std::string(proxy.str());
  return out;
}

TEST(ProxyTunnel, TheRequestNamesTheOriginAndCarriesTheProxysCredentials) {
  Outcome out = attempt("HTTP/1.1 200 Connection established\r\n\r\n", false);
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.result.step, Step::open);
  EXPECT_EQ(
      out.sent,
      "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\nUser-Agent: quonserver/" QUON_VERSION
      "\r\nProxy-Authorization: Basic cmVsYXk6aHVudGVyMg==\r\n\r\n");
  net::ProxyRoute anonymous = kProxy;
  anonymous.authorization.clear();
  EXPECT_EQ(
      net::tunnelRequest("h:1", anonymous).count(boost::beast::http::field::proxy_authorization),
      0u);
}

struct AnswerCase {
  std::string name;
  std::string answer;
  bool closes;
  Step step;
  unsigned status = 0;
  std::string reason = {};
};

class TunnelAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(TunnelAnswers, EndAsTheirKindSays) {
  const AnswerCase& c = GetParam();
  for (std::size_t readSize : {std::size_t{0}, std::size_t{1}}) {
    // Read a byte at a time, the answer ends the read: what follows is the next layer's to see.
    if (c.step == Step::extraBytes && readSize == 1) continue;
    Outcome out = attempt(c.answer, c.closes, nullptr, readSize);
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.result.step, c.step) << "read size " << readSize;
    EXPECT_EQ(out.result.status, c.status);
    EXPECT_EQ(out.result.reason, c.reason);
    EXPECT_EQ(!!out.result.error,
              c.step == Step::closed || c.step == Step::invalidAnswer || c.step == Step::receive);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelAnswers,
    ::testing::Values(AnswerCase{"Established", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
                                 false, Step::open},
                      AnswerCase{"Refused", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
                                 false, Step::refused, 407, "Proxy Authentication Required"},
                      AnswerCase{"RefusedWithAHostileReason", "HTTP/1.1 403 No \xff\r\n\r\n", false,
                                 Step::refused, 403, "No \\xff"},
                      AnswerCase{"BytesAfterTheAnswer", "HTTP/1.1 200 OK\r\n\r\nSSH-2.0", false,
                                 Step::extraBytes},
                      AnswerCase{"NoHttp", "SSH-2.0-OpenSSH\r\n\r\n", false, Step::invalidAnswer},
                      AnswerCase{"ClosedAtOnce", "", true, Step::closed},
                      AnswerCase{"ClosedWithinTheHead", "HTTP/1.1 200 OK\r\nVia:", true,
                                 Step::closed}),
    [](const auto& info) { return info.param.name; });

// Every read and write of the attempt fails in turn: each failure is the attempt's only end,
// reported as the step it hit with the injected error; past the last step the tunnel stands.
TEST(ProxyTunnel, AFailureAtEveryIoStepEndsTheAttemptOnce) {
  const std::string answer = "HTTP/1.1 200 Connection established\r\nVia: 1.1 proxy\r\n\r\n";
  for (std::size_t readSize : {std::size_t{0}, std::size_t{1}}) {
    int failures = 0;
    for (std::size_t n = 1; n < 1000; ++n) {  // fail_count(n) fails the n-th call and after
      beast::test::fail_count failAt(n);
      Outcome out = attempt(answer, false, &failAt, readSize);
      ASSERT_EQ(out.calls, 1) << "step " << n;
      if (out.result.step == Step::open) break;
      ++failures;
      EXPECT_EQ(out.result.step, n == 1 ? Step::send : Step::receive) << "step " << n;
      EXPECT_EQ(out.result.error, beast::test::error::test_failure) << "step " << n;
      EXPECT_EQ(out.sent.empty(), n == 1) << "step " << n;
    }
    // One write, then the reads the answer takes: whole, or a byte at a time.
    if (readSize == 1) {
      EXPECT_GT(failures, static_cast<int>(answer.size()) / 2);
    } else {
      EXPECT_GE(failures, 2);
    }
  }
}

}  // namespace
}  // namespace quonserver::testing
