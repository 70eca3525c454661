// SPDX-License-Identifier: Apache-2.0
// Which proxy a connection takes from the environment: the variables by scheme, which one
// wins, no_proxy's names, domains, addresses and blocks, plain traffic to this machine always
// direct, and proxy URLs it cannot use.
#include "quonserver/net/proxy_route.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "tests/support/case_name.h"

namespace quonserver::testing {
namespace {

using net::exemptFromProxy;
using ::testing::HasSubstr;
using ::testing::Not;

using Variables = std::map<std::string, std::string>;

net::Environment environment(const Variables& variables) {
  return [&variables](const char* name) -> const char* {
    auto it = variables.find(name);
    return it == variables.end() ? nullptr : it->second.c_str();
  };
}

// The route for a ws:// or wss:// address written as an operator would.
std::optional<net::ProxyRoute> proxyFor(std::string_view url, const net::Environment& env) {
  const bool secure = url.starts_with("wss://");
  url.remove_prefix(secure ? 6 : 5);
  std::string_view host = url.substr(0, url.find('/'));
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return net::proxyFor(secure, host, env);
}

struct ChoiceCase {
  std::string name;
  std::string url;
  Variables variables;
  std::string shown;  // empty: a direct connection
};

void PrintTo(const ChoiceCase& c, std::ostream* os) {
  *os << c.name;
}

class ProxyChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ProxyChoiceTest, TakesTheVariableTheServiceClientTakes) {
  const auto& c = GetParam();
  auto route = proxyFor(c.url, environment(c.variables));
  EXPECT_EQ(route ? route->shown : "", c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Variables, ProxyChoiceTest,
    ::testing::Values(
        ChoiceCase{"NoneSet", "wss://b.example:443/", {}, ""},
        ChoiceCase{"WssTakesHttpsProxy",
                   "wss://b.example/",
                   {{"https_proxy", "http://p:3128"}},
                   "http://p:3128"},
        ChoiceCase{
            "WssTakesUpperCase", "wss://b.example/", {{"HTTPS_PROXY", "p:8080"}}, "http://p:8080"},
        ChoiceCase{"LowerCaseWins",
                   "wss://b.example/",
                   {{"https_proxy", "http://low:1"}, {"HTTPS_PROXY", "http://up:2"}},
                   "http://low:1"},
        ChoiceCase{"WssIgnoresHttpProxy", "wss://b.example/", {{"http_proxy", "http://p:1"}}, ""},
        ChoiceCase{
            "WsTakesHttpProxy", "ws://b.example/", {{"http_proxy", "http://p:1"}}, "http://p:1"},
        // A CGI environment fills HTTP_PROXY from a request's Proxy: header.
        ChoiceCase{
            "WsIgnoresUpperCaseHttpProxy", "ws://b.example/", {{"HTTP_PROXY", "http://p:1"}}, ""},
        ChoiceCase{"AllProxyAfterTheSchemes",
                   "ws://b.example/",
                   {{"ALL_PROXY", "http://all:9"}},
                   "http://all:9"},
        ChoiceCase{"AnEmptySchemeVariableMeansDirect",
                   "wss://b.example/",
                   {{"https_proxy", ""}, {"all_proxy", "http://all:9"}},
                   ""},
        ChoiceCase{"DefaultPortAndIpv6Proxy",
                   "wss://b.example/",
                   {{"https_proxy", "[::1]"}},
                   "http://[::1]:1080"},
        ChoiceCase{"UserInfoNeverShown",
                   "wss://b.example/",
                   {{"https_proxy", "http://u:pw@p:3128/"}},
                   "http://p:3128"},
        ChoiceCase{"NoProxyNamesTheHost",
                   "wss://b.example/",
                   {{"https_proxy", "http://p:1"}, {"no_proxy", "other, b.example"}},
                   ""},
        ChoiceCase{"UpperCaseNoProxy",
                   "wss://b.example/",
                   {{"https_proxy", "http://p:1"}, {"NO_PROXY", "b.example"}},
                   ""},
        ChoiceCase{"NoProxyStar",
                   "ws://b.example:9/",
                   {{"http_proxy", "http://p:1"}, {"no_proxy", "*"}},
                   ""},
        ChoiceCase{"AnExemptHostNeedsNoUsableProxy",
                   "wss://b.example/",
                   {{"https_proxy", "socks5://p:1"}, {"no_proxy", "b.example"}},
                   ""},
        // Plain traffic to this machine never goes through a proxy, whatever the variables say:
        // it would leave the machine in clear. TLS to it may, as anywhere.
        ChoiceCase{"PlainToLoopbackIsDirect",
                   "ws://127.0.0.1:9/",
                   {{"http_proxy", "http://p:1"}, {"all_proxy", "http://all:9"}},
                   ""},
        ChoiceCase{
            "PlainToAnyLoopbackAddress", "ws://127.200.0.3/", {{"all_proxy", "http://p:1"}}, ""},
        ChoiceCase{"PlainToIpv6Loopback", "ws://[::1]:9/", {{"http_proxy", "http://p:1"}}, ""},
        ChoiceCase{"PlainToLocalhost", "ws://LocalHost:9/", {{"http_proxy", "http://p:1"}}, ""},
        ChoiceCase{"PlainToLoopbackNeedsNoUsableProxy",
                   "ws://127.0.0.1:9/",
                   {{"http_proxy", "socks5://p:1"}},
                   ""},
        ChoiceCase{"TlsToLoopbackTakesTheProxy",
                   "wss://127.0.0.1:9/",
                   {{"https_proxy", "http://p:1"}},
                   "http://p:1"},
        ChoiceCase{"PlainToANameThatOnlyStartsWithLocalhost",
                   "ws://localhost.b.example/",
                   {{"http_proxy", "http://p:1"}},
                   "http://p:1"},
        ChoiceCase{"PlainToAnAddressBesideLoopback",
                   "ws://128.0.0.1/",
                   {{"http_proxy", "http://p:1"}},
                   "http://p:1"}),
    [](const auto& info) { return info.param.name; });

struct ExemptCase {
  std::string host;
  std::string noProxy;
  bool exempt;
};

void PrintTo(const ExemptCase& c, std::ostream* os) {
  *os << c.host << " with no_proxy=\"" << c.noProxy << "\"";
}

class NoProxyTest : public ::testing::TestWithParam<ExemptCase> {};

TEST_P(NoProxyTest, MatchesNamesDomainsAddressesAndBlocks) {
  EXPECT_EQ(exemptFromProxy(GetParam().host, GetParam().noProxy), GetParam().exempt);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, NoProxyTest,
    ::testing::Values(
        ExemptCase{"b.example", "", false}, ExemptCase{"b.example", "B.EXAMPLE", true},
        ExemptCase{"push.b.example", "b.example", true},
        ExemptCase{"push.b.example", ".b.example", true},
        ExemptCase{"b.example", ".b.example", true},
        ExemptCase{"notb.example", "b.example", false},  // whole labels only
        ExemptCase{"b.example.", "b.example", true},
        ExemptCase{"b.example", "a.example c.example,,b.example", true},
        ExemptCase{"10.1.2.3", "10.0.0.0/8", true}, ExemptCase{"11.1.2.3", "10.0.0.0/8", false},
        ExemptCase{"10.1.2.3", "10.1.2.3", true}, ExemptCase{"10.1.2.3", "10.1.2.4", false},
        ExemptCase{"::1", "::1", true}, ExemptCase{"fd00::5", "fd00::/8", true},
        ExemptCase{"fe80::5", "fd00::/8", false},
        ExemptCase{"10.1.2.3", "::/0", false},  // another family
        ExemptCase{"b.example", "*.example", false},
        ExemptCase{"b.example", "a,*", false}),  // "*" only as the whole list
    [](const auto& info) {
      return quonserver::testing::caseName(info.index,
                                           info.param.host + " in " + info.param.noProxy);
    });

// Refused proxies name the variable and the reason, and never the password.
TEST(ProxyChoice, AProxyItCannotUseIsRefusedWithoutItsPassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"socks5://u:hunter2@p:1080", "only http:// proxies"},
      {"https://u:hunter2@p:443", "only http:// proxies"},
      {"http://u:hunter2@p:99999", "a bad port"},
      {"http://u:hunter2@:3128", "no host"},
      {"http://u:hunt%zzer2@p:3128", "%-escape"},
  };
  for (const auto& [value, why] : cases) {
    SCOPED_TRACE(value);
    Variables variables{{"https_proxy", value}};
    try {
      proxyFor("wss://b.example/", environment(variables));
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr("https_proxy"));
      EXPECT_THAT(e.what(), HasSubstr(why));
      EXPECT_THAT(e.what(), Not(HasSubstr("hunt")));
    }
  }
}

TEST(ProxyChoice, UserInfoBecomesBasicCredentialsDecoded) {
  Variables variables{{"http_proxy", "http://alice%40corp:p%3Ass@p:3128"}};
  auto route = proxyFor("ws://b.example/", environment(variables));
  ASSERT_TRUE(route);
  // base64("alice@corp:p:ss")
  EXPECT_EQ(route->authorization, "Basic YWxpY2VAY29ycDpwOnNz");
  EXPECT_EQ(route->host, "p");
  EXPECT_EQ(route->port, 3128);
}

}  // namespace
}  // namespace quonserver::testing
