// SPDX-License-Identifier: Apache-2.0
// The real relay against the real sandbox on the networks users have: the service and the
// broker on the IPv6 loopback address, and both channels behind a real HTTP proxy, over ws://
// and wss://; plain traffic to this machine never through it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/e2e/forward_proxy.h"
#include "tests/e2e/relay_harness.h"
#include "tests/support/canned_peer.h"

namespace quonserver::testing {
namespace {

using ::testing::Contains;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kIpv6Document = "%PDF-1.4\nIPv6 document\n%%EOF\n";

void deliverOneJob(RelayHarness& h) {
  std::string id = h.submit(kIpv6Document);
  ASSERT_TRUE(eventually([&] { return h.done(id); })) << readFile(h.logFile());
  auto files = h.spooled();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(readFile(files[0]), kIpv6Document);
}

// "host:port" of a URL, as a CONNECT request names it.
std::string authorityOf(const std::string& url) {
  std::string rest = url.substr(url.find("://") + 3);
  return rest.substr(0, rest.find('/'));
}

// Everything the relay wrote: its records, its standard output and error.
std::string everythingWritten(RelayHarness& h) {
  return readFile(h.logFile()) + readFile(h.relayDir() / "relay.out") +
         readFile(h.relayDir() / "relay.err");
}

struct Ipv6Case {
  std::string name;
  std::vector<std::string> sandboxArgs;
};

void PrintTo(const Ipv6Case& c, std::ostream* os) {
  *os << c.name;
}

class RelayOnIpv6 : public ::testing::TestWithParam<Ipv6Case> {};

// Start-up, the push channel's wake-up and a delivered job, with both channels on [::1]; the
// records name the service's address as the configuration gives it.
TEST_P(RelayOnIpv6, StartsIsWokenByItsEventAndDeliversAJob) {
  std::vector<std::string> args = {"--host", "::1"};
  args.insert(args.end(), GetParam().sandboxArgs.begin(), GetParam().sandboxArgs.end());
  RelayHarness h(args);
  const std::string server = h.endpoints().at("serverUrl");
  ASSERT_THAT(server, StartsWith("https://[::1]:"));
  h.writeConfig(h.defaultConfig());
  h.startRelay();
  waitSubscribed(h);
  // The first fetch found nothing; only the event for this job can start the next pass.
  waitForListRequest(h);

  const int eventsSent = h.status().at("wamp").at("eventsSent");

  deliverOneJob(h);

  EXPECT_EQ(h.status().at("wamp").at("eventsSent"), eventsSent + 1);
  // The record names the service as the configuration does, brackets and all.
  EXPECT_THAT(readFile(h.logFile()), HasSubstr("DEBUG root " + server + "/quonJobList: 200\n"));
}

INSTANTIATE_TEST_SUITE_P(Channels, RelayOnIpv6,
                         ::testing::Values(Ipv6Case{"Ws", {}},
                                           Ipv6Case{"Wss", {"--secure-websocket"}}),
                         [](const auto& info) { return info.param.name; });

// Proxies come from the relay's environment alone; the test's own may hold any.
EnvironmentChanges proxyEnvironment(const std::string& https, const std::string& http,
                                    std::optional<std::string> noProxy = std::nullopt) {
  return {{"https_proxy", https},      {"http_proxy", http},        {"HTTPS_PROXY", std::nullopt},
          {"all_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt}, {"no_proxy", noProxy},
          {"NO_PROXY", std::nullopt}};
}

const ForwardProxy::Credentials kRight{"relay", "proxy-pass-right"};
const ForwardProxy::Credentials kWrong{"relay", "proxy-pass-wrong"};

struct ProxyCase {
  std::string name;
  std::vector<std::string> sandboxArgs;
  bool pushThroughProxy;  // false: plain ws:// to loopback, which never takes a proxy
};

void PrintTo(const ProxyCase& c, std::ostream* os) {
  *os << c.name;
}

class RelayBehindAProxy : public ::testing::TestWithParam<ProxyCase> {
 protected:
  void SetUp() override {
    if (!ForwardProxy::available())
      GTEST_SKIP() << "tinyproxy is not installed (tools/setup.sh installs it)";
  }
};

// The service's https:// opens its connections with CONNECT through a proxy that wants
// credentials, the right ones taken from the proxy URL, and so does the push channel's wss://;
// its plain ws:// to this machine goes direct. No credential appears in anything the relay
// wrote or serves. /healthz and /metrics name the push channel's proxy, without its user-info.
TEST_P(RelayBehindAProxy, TheChannelsGoThroughItAndAJobIsDelivered) {
  RelayHarness h(GetParam().sandboxArgs);
  ForwardProxy proxy(h.dir() / "proxy", kRight);
  auto config = h.defaultConfig();
  config["metricsListen"] = "127.0.0.1:0";
  h.writeConfig(config);
  h.startRelay({}, proxyEnvironment(proxy.url(kRight), proxy.url(kRight)));
  waitSubscribed(h);
  const std::string listen = listenerAddress(h.logFile());
  ASSERT_FALSE(listen.empty()) << readFile(h.logFile());
  deliverOneJob(h);

  const auto connects = proxy.connects();
  EXPECT_THAT(connects, Contains(authorityOf(h.endpoints().at("serverUrl"))));
  const std::string broker = authorityOf(h.endpoints().at("websocketUrl"));
  const auto [healthStatus, health] = httpGet("http://" + listen + "/healthz");
  EXPECT_EQ(healthStatus, 200);
  const auto [metricsStatus, metrics] = httpGet("http://" + listen + "/metrics");
  EXPECT_EQ(metricsStatus, 200);
  if (GetParam().pushThroughProxy) {
    EXPECT_THAT(connects, Contains(broker));
    EXPECT_EQ(health, "ok: push via proxy " + proxy.url() + "\n");
    EXPECT_THAT(metrics, HasSubstr("\nquonserver_push_proxy{proxy=\"" + proxy.url() + "\"} 1\n"));
  } else {
    EXPECT_THAT(connects, Not(Contains(broker)));
    EXPECT_EQ(health, "ok\n");
    EXPECT_THAT(metrics, HasSubstr("\nquonserver_push_proxy{proxy=\"\"} 0\n"));
  }
  EXPECT_THAT(everythingWritten(h) + health + metrics, Not(HasSubstr(kRight.password)));
}

INSTANTIATE_TEST_SUITE_P(Channels, RelayBehindAProxy,
                         ::testing::Values(ProxyCase{"Ws", {}, false},
                                           ProxyCase{"Wss", {"--secure-websocket"}, true}),
                         [](const auto& info) { return info.param.name; });

TEST(RelayBehindAProxyUnlessExempt, NoProxyNamingTheHostSendsNothingThroughIt) {
  if (!ForwardProxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
  RelayHarness h;
  ForwardProxy proxy(h.dir() / "proxy");
  auto config = h.defaultConfig();
  config["metricsListen"] = "127.0.0.1:0";
  h.writeConfig(config);
  h.startRelay({}, proxyEnvironment(proxy.url(), proxy.url(), "localhost,127.0.0.1"));
  waitSubscribed(h);
  const std::string listen = listenerAddress(h.logFile());
  ASSERT_FALSE(listen.empty()) << readFile(h.logFile());
  deliverOneJob(h);
  EXPECT_THAT(proxy.connects(), IsEmpty());
  EXPECT_EQ(httpGet("http://" + listen + "/healthz").second, "ok\n");
  EXPECT_THAT(httpGet("http://" + listen + "/metrics").second,
              HasSubstr("\nquonserver_push_proxy{proxy=\"\"} 0\n"));
}

// The service is asked as https://localhost, which no_proxy exempts, so only the push channel's
// wss:// CONNECT gets the wrong password: the proxy's refusal is in the record of each failed
// attempt, the attempts go on with the back-off, and no password appears anywhere.
TEST(RelayBehindAProxyUnlessExempt, WrongCredentialsAreARefusedConnectionRetriedWithBackOff) {
  if (!ForwardProxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
  RelayHarness h({"--secure-websocket"});
  ForwardProxy proxy(h.dir() / "proxy", kRight);
  auto config = h.defaultConfig();
  const std::string server = h.endpoints().at("serverUrl");
  ASSERT_THAT(server, StartsWith("https://127.0.0.1:"));
  config["server"] = "https://localhost:" + server.substr(server.rfind(':') + 1);
  h.writeConfig(config);
  h.startRelay({}, proxyEnvironment(proxy.url(kWrong), proxy.url(kWrong), "localhost"));
  const std::string broker = authorityOf(h.endpoints().at("websocketUrl"));
  ASSERT_TRUE(eventually([&] {
    const auto connects = proxy.connects();
    return std::count(connects.begin(), connects.end(), broker) >= 3;
  })) << readFile(h.logFile())
      << proxy.log();
  EXPECT_EQ(proxy.connects().size(), proxy.requests().size()) << "only CONNECTs, to the broker";
  // tinyproxy answers a bad Proxy-Authorization with 401 where others send 407.
  EXPECT_THAT(readFile(h.logFile()),
              ContainsRegex("clientConnectionFailed: CONNECT to " + broker + " through proxy " +
                            proxy.url() + ": HTTP 40[17] "));
  const std::string written = everythingWritten(h);
  EXPECT_THAT(written, Not(HasSubstr(kRight.password)));
  EXPECT_THAT(written, Not(HasSubstr(kWrong.password)));
}

// Plain http:// is allowed for a service on this machine because the client secret and the
// refresh token then stay on it: with every proxy variable set, the token request still goes
// straight to the service, and the proxy is asked nothing.
TEST(RelayBehindAProxyUnlessExempt, APlainServiceOnThisMachineIsNeverAskedThroughIt) {
  if (!ForwardProxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
  RelayHarness h;
  ForwardProxy proxy(h.dir() / "proxy");
  // Where a plain "server" sends its token request.
  CannedPeer service("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
  auto config = h.defaultConfig();
  config["server"] = service.url();
  h.writeConfig(config);
  EnvironmentChanges environment = proxyEnvironment(proxy.url(), proxy.url());
  environment["all_proxy"] = proxy.url();
  h.startRelay({}, environment);
  ASSERT_TRUE(eventually([&] { return !service.heads().empty(); })) << readFile(h.logFile());
  EXPECT_THAT(service.heads()[0], StartsWith("POST /auth HTTP/1.1\r\n"));
  EXPECT_THAT(proxy.requests(), IsEmpty());
}

}  // namespace
}  // namespace quonserver::testing
