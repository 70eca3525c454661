// SPDX-License-Identifier: Apache-2.0
// The service client over plain TCP on loopback against a canned peer: through an HTTP proxy
// of the environment (a plain request names the whole URL and carries the proxy's
// credentials, a TLS one asks for a tunnel first, a refusal or an unusable proxy is told
// without secrets), plain requests to this machine always direct and credentials never in
// clear elsewhere, and a reply whose framing would have the client buffer without end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "quonserver/service/beast_transport.h"
#include "quonserver/time/system_time.h"
#include "tests/support/canned_peer.h"
#include "tests/support/temp_dir.h"

namespace quonserver::service {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using testing::CannedPeer;

net::Environment environmentOf(const std::map<std::string, std::string>& variables) {
  return [&variables](const char* name) -> const char* {
    auto it = variables.find(name);
    return it == variables.end() ? nullptr : it->second.c_str();
  };
}

TEST(ServiceThroughAProxy, APlainRequestNamesTheWholeUrlWithTheProxysCredentials) {
  CannedPeer proxy("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]");
  const std::map<std::string, std::string> variables{
      {"http_proxy", proxy.withCredentials("relay:p%40ss")}};
  const net::Environment environment = environmentOf(variables);
  time::SystemTime clock;
  BeastTransport transport(clock, true, {}, environment);
  HttpResponse response = transport.perform({.url = "http://service.invalid:8080/list?x=1"});
  EXPECT_EQ(response.error, "");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "[]");
  ASSERT_EQ(proxy.heads().size(), 1u);
  const std::string head = proxy.heads()[0];
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET http://service.invalid:8080/list?x=1 HTTP/1.1");
  EXPECT_THAT(head, HasSubstr("\r\nHost: service.invalid:8080\r\n"));
  EXPECT_THAT(head,
              HasSubstr("\r\nProxy-Authorization: Basic cmVsYXk6cEBzcw==\r\n"));  // relay:p@ss
}

// Plain requests to this machine go to it directly, whatever http_proxy says: the secrets the
// "server" key lets go over plain http:// there would otherwise reach the proxy in clear.
TEST(ServiceThroughAProxy, APlainRequestToLoopbackGoesDirectWithItsCredentials) {
  CannedPeer proxy("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  CannedPeer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  const std::map<std::string, std::string> variables{{"http_proxy", proxy.url()},
                                                     {"all_proxy", proxy.url()}};
  const net::Environment environment = environmentOf(variables);
  time::SystemTime clock;
  BeastTransport transport(clock, true, {}, environment);
  HttpResponse response = transport.perform({.method = "POST",
                                             .url = server.url() + "/auth",
                                             .headers = {{"Authorization", "Bearer t"}},
                                             .body = "client_secret=s&refresh_token=r"});
  EXPECT_EQ(response.error, "");
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(proxy.heads().empty());
  ASSERT_EQ(server.heads().size(), 1u);
  EXPECT_THAT(server.heads()[0], HasSubstr("POST /auth HTTP/1.1\r\n"));
  EXPECT_THAT(server.heads()[0], HasSubstr("\r\nAuthorization: Bearer t\r\n"));
}

// Credentials (an Authorization header, the token request's form) go over plain http:// only
// to this machine: any other plain hop, first or redirected, fails before a byte is sent, and
// neither the proxy nor anyone else sees them.
struct ClearCase {
  const char* name;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool redirected;  // first to a loopback server that redirects to the other host
};

void PrintTo(const ClearCase& c, std::ostream* os) {
  *os << c.name;
}

class CredentialsInClear : public ::testing::TestWithParam<ClearCase> {};

TEST_P(CredentialsInClear, NeverLeaveTheMachine) {
  const ClearCase& c = GetParam();
  CannedPeer proxy("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]");
  CannedPeer redirector(
      "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://service.invalid:8080/auth\r\n"
      "Content-Length: 0\r\n\r\n");
  const std::map<std::string, std::string> variables{{"http_proxy", proxy.url()}};
  const net::Environment environment = environmentOf(variables);
  time::SystemTime clock;
  BeastTransport transport(clock, true, {}, environment);
  HttpResponse response = transport.perform(
      {.method = c.method,
       .url = c.redirected ? redirector.url() + "/auth" : "http://service.invalid:8080/doc",
       .headers = c.headers,
       .body = c.body});
  EXPECT_EQ(response.error, "not sent: credentials go over plain http:// only to a loopback host");
  EXPECT_TRUE(proxy.heads().empty());
  EXPECT_EQ(redirector.heads().size(), c.redirected ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Hops, CredentialsInClear,
    ::testing::Values(
        ClearCase{"BearerToken", "GET", {{"Authorization", "Bearer t"}}, "", false},
        ClearCase{"AnyCaseOfTheHeader", "GET", {{"authorization", "Bearer t"}}, "", false},
        ClearCase{"TokenRequestForm", "POST", {}, "client_secret=s&refresh_token=r", false},
        // 307 keeps the method and the form; the Authorization header stays behind anyway.
        ClearCase{
            "FormRedirectedOffTheMachine", "POST", {}, "client_secret=s&refresh_token=r", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceThroughAProxy, ARefusedTunnelIsToldWithItsStatusAndWithoutCredentials) {
  CannedPeer proxy("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  const std::map<std::string, std::string> variables{
      {"https_proxy", proxy.withCredentials("relay:hunter2")}};
  const net::Environment environment = environmentOf(variables);
  quonserver::testing::TempDir folder;
  const std::string caFile = (folder.path() / "ca.pem").string();
  std::ofstream(caFile) << "not read before the tunnel stands\n";
  time::SystemTime clock;
  BeastTransport transport(clock, true, {}, environment);
  HttpResponse response = transport.perform({.url = "https://service.invalid/x", .caFile = caFile});
  EXPECT_EQ(response.error, "proxy " + proxy.url() +
                                " refused the tunnel to service.invalid:443: 407 Proxy "
                                "Authentication Required");
  ASSERT_EQ(proxy.heads().size(), 1u);
  EXPECT_EQ(proxy.heads()[0].substr(0, proxy.heads()[0].find("\r\n")),
            "CONNECT service.invalid:443 HTTP/1.1");
  EXPECT_THAT(proxy.heads()[0], HasSubstr("\r\nProxy-Authorization: Basic "));
}

// A proxy that is down is named as what failed, as the push channel names it; without a proxy
// the text stays as it was.
TEST(ServiceThroughAProxy, AProxyThatIsDownIsNamedInTheError) {
  int closedPort = 0;
  {
    CannedPeer gone("");
    closedPort = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }
  const std::string down = "http://127.0.0.1:" + std::to_string(closedPort);
  const std::map<std::string, std::string> variables{{"https_proxy", down + "/"}};
  const net::Environment environment = environmentOf(variables);
  quonserver::testing::TempDir folder;
  const std::string caFile = (folder.path() / "ca.pem").string();
  std::ofstream(caFile) << "not read before the tunnel stands\n";
  time::SystemTime clock;
  BeastTransport transport(clock, true, {}, environment);
  HttpResponse response =
      transport.perform({.url = "https://service.invalid/auth", .caFile = caFile});
  EXPECT_EQ(response.error, "proxy " + down + ": connection refused");

  const std::map<std::string, std::string> none;
  const net::Environment direct = environmentOf(none);
  BeastTransport withoutProxy(clock, true, {}, direct);
  EXPECT_EQ(withoutProxy.perform({.url = down + "/auth"}).error, "connection refused");
}

TEST(ServiceThroughAProxy, AnUnusableProxyFailsTheRequestByItsVariableAlone) {
  const std::map<std::string, std::string> variables{{"https_proxy", "socks5://u:hunter2@p:1080"}};
  const net::Environment environment = environmentOf(variables);
  time::SystemTime clock;
  BeastTransport transport(clock, true, {}, environment);
  HttpResponse response = transport.perform({.url = "https://service.invalid/x"});
  EXPECT_THAT(response.error, HasSubstr("from https_proxy: only http:// proxies are supported"));
  EXPECT_THAT(response.error, Not(HasSubstr("hunter2")));
}

// A chunk whose size line never ends: the client stops at its bound on what it holds unparsed
// instead of buffering all the peer sends.
TEST(ServicePlainWire, AChunkSizeLineWithoutEndIsBounded) {
  CannedPeer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10;x=" +
                    std::string(std::size_t{3} << 20, 'a'));
  const std::map<std::string, std::string> none;
  const net::Environment environment = environmentOf(none);
  time::SystemTime clock;
  BeastTransport transport(clock, true, {}, environment);
  HttpResponse response = transport.perform({.url = server.url() + "/quonJobList"});
  EXPECT_EQ(response.error, "reply line longer than 1048576 bytes");
}

}  // namespace
}  // namespace quonserver::service
