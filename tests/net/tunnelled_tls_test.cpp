// SPDX-License-Identifier: Apache-2.0
// TLS through the CONNECT tunnel, as both network paths open it, over an in-memory stream:
// the TLS client set-up proves the server's name, and a failure at every I/O step in turn
// (tunnel request, its answer, each handshake read and write) ends the attempt once, with
// the step and the error, and closes the connection so the far end ends too.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>

#include <fstream>
#include <optional>
#include <string>

#include "quonserver/net/proxy_tunnel.h"
#include "quonserver/net/tls_client.h"
#include "tests/support/temp_dir.h"
#include "tools/sandbox/certificates.h"

namespace quonserver::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

const net::ProxyRoute kBrokerProxy{
    .host = "127.0.0.1", .port = 3128, .shown = "http://127.0.0.1:3128", .authorization = ""};

// A CA, the broker's certificate for broker.test, and the CA in a file for the client.
struct Pki {
  Pki() {
    ca = sandbox::makeCertificateAuthority("tunnel test CA");
    server = sandbox::makeServerCertificate(ca, {"broker.test"}, {});
    caFile = (folder.path() / "ca.pem").string();
    std::ofstream(caFile) << ca.certificatePem;
  }
  TempDir folder;
  sandbox::CertificateAndKey ca, server;
  std::string caFile;
};

const Pki& pki() {
  static const Pki p;  // one key pair for every case
  return p;
}

// The proxy and, behind it, the broker: reads the CONNECT, answers 200, then runs TLS.
ssl::context brokerContext() {
  ssl::context context(ssl::context::tls_server);
  context.use_certificate_chain(asio::buffer(pki().server.certificatePem));
  context.use_private_key(asio::buffer(pki().server.privateKeyPem), ssl::context::pem);
  return context;
}

struct FarEnd {
  // The SSL object takes the certificate its context has when it is made.
  explicit FarEnd(asio::io_context& io)
      : stream(io), tlsContext(brokerContext()), tls(stream, tlsContext) {}
  void run() {
    http::async_read(stream, buffer, connect, [this](error_code ec, std::size_t) {
      if (ec) return end(ec);
      asio::async_write(stream, asio::buffer(kAnswer), [this](error_code ec, std::size_t) {
        if (ec) return end(ec);
        tls.async_handshake(ssl::stream_base::server, [this](error_code ec) { end(ec); });
      });
    });
  }
  void end(error_code ec) {
    ended = true;
    handshook = !ec;
  }
  static constexpr std::string_view kAnswer = "HTTP/1.1 200 Connection established\r\n\r\n";
  beast::test::stream stream;
  ssl::context tlsContext;
  ssl::stream<beast::test::stream&> tls;
  beast::flat_buffer buffer;
  http::request<http::empty_body> connect;
  bool ended = false;
  bool handshook = false;
};

struct TlsAttempt {
  int calls = 0;
  std::string failedStep;  // "tunnel" or "TLS"; empty when TLS stands
  error_code error;
  bool farEndEnded = false;
  bool farEndHandshook = false;
};

TlsAttempt tlsAttempt(const std::string& serverName, beast::test::fail_count* failAt) {
  asio::io_context io;
  std::optional<beast::test::stream> relay;
  if (failAt) {
    relay.emplace(io, *failAt);
  } else {
    relay.emplace(io);
  }
  FarEnd far(io);
  relay->connect(far.stream);
  far.run();
  error_code setUp;
  auto context = net::tlsClientContext({.anchors = pki().caFile}, setUp);
  EXPECT_FALSE(setUp) << setUp.message();
  ssl::stream<beast::test::stream&> tls(*relay, *context);
  EXPECT_TRUE(net::expectServer(tls.native_handle(), serverName));
  beast::flat_buffer buffer;
  TlsAttempt out;
  auto finish = [&](const char* step, error_code ec) {
    ++out.calls;
    if (ec) {
      out.failedStep = step;
      out.error = ec;
      relay->close();  // as both paths do on a failure
    }
  };
  net::asyncOpenTunnel(*relay, buffer, "broker.test:443", kBrokerProxy, [&](net::TunnelResult r) {
    if (r.step != net::TunnelResult::Step::open)
      return finish("tunnel", r.error ? r.error : make_error_code(asio::error::fault));
    tls.async_handshake(ssl::stream_base::client, [&](error_code ec) { finish("TLS", ec); });
  });
  io.run();
  out.farEndEnded = far.ended;
  out.farEndHandshook = far.handshook;
  return out;
}

TEST(TunnelledTls, TheBrokersCertificateIsCheckedAsWithoutAProxy) {
  TlsAttempt good = tlsAttempt("broker.test", nullptr);
  EXPECT_EQ(good.calls, 1);
  EXPECT_EQ(good.failedStep, "") << good.error.message();
  EXPECT_TRUE(good.farEndHandshook);

  TlsAttempt wrongName = tlsAttempt("other.test", nullptr);
  EXPECT_EQ(wrongName.calls, 1);
  EXPECT_EQ(wrongName.failedStep, "TLS");
  EXPECT_NE(wrongName.error.message().find("certificate verify failed"), std::string::npos)
      << wrongName.error.message();
  EXPECT_FALSE(wrongName.farEndHandshook);
}

TEST(TunnelledTls, AnchorsThatCannotBeReadAreAnErrorUnlessTheSystemStoreIsTrusted) {
  error_code ec;
  EXPECT_EQ(net::tlsClientContext({.anchors = "/nonexistent/ca.pem"}, ec), nullptr);
  EXPECT_TRUE(ec);
  EXPECT_NE(net::tlsClientContext({.anchors = "/nonexistent/ca.pem", .systemStore = true}, ec),
            nullptr);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(TunnelledTls, AFailureAtEveryIoStepEndsTheAttemptOnceAndClosesTheConnection) {
  int tunnelFailures = 0, tlsFailures = 0;
  std::size_t n;
  for (n = 1; n < 200; ++n) {  // fail_count(n) fails the n-th call and every one after
    beast::test::fail_count failAt(n);
    TlsAttempt out = tlsAttempt("broker.test", &failAt);
    ASSERT_EQ(out.calls, 1) << "step " << n;
    if (out.failedStep.empty()) {
      EXPECT_TRUE(out.farEndHandshook);
      break;
    }
    (out.failedStep == "tunnel" ? tunnelFailures : tlsFailures)++;
    // The injected failure itself, or (TLS) OpenSSL's report of the stream that failed.
    if (out.failedStep == "tunnel") {
      EXPECT_EQ(out.error, beast::test::error::test_failure) << "step " << n;
    }
    EXPECT_TRUE(out.farEndEnded) << "step " << n << ": the far end was left waiting";
    EXPECT_FALSE(out.farEndHandshook) << "step " << n;
  }
  EXPECT_LT(n, 200u) << "never got through";
  EXPECT_EQ(tunnelFailures, 2);  // the request, the answer
  EXPECT_GE(tlsFailures, 2);     // at least the ClientHello and the server's flight
}

}  // namespace
}  // namespace quonserver::testing
