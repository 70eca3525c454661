// The real relay against the real sandbox on the networks users have: the service and the
// broker on the IPv6 loopback address, over ws:// and wss://.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/e2e/relay_harness.h"

namespace quonserver::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kDocument = "%PDF-1.4\nIPv6 document\n%%EOF\n";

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
  ASSERT_TRUE(eventually([&] {
    auto subs = h.status().at("wamp").at("subscriptions");
    return std::find(subs.begin(), subs.end(), h.endpoints().at("topic")) != subs.end();
  })) << readFile(h.logFile());
  // The first fetch found nothing; only the event for this job can start the next pass.
  ASSERT_TRUE(eventually([&] {
    auto p = h.requestPaths();
    return std::find(p.begin(), p.end(), "/quonJobList") != p.end();
  }));

  std::string id = h.submit(kDocument);
  ASSERT_TRUE(eventually([&] { return h.done(id); })) << readFile(h.logFile());
  auto files = h.spooled();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(readFile(files[0]), kDocument);

  const std::string log = readFile(h.logFile());
  EXPECT_THAT(log, HasSubstr("DEBUG root " + server + "/quonJobList: 200\n"));
  EXPECT_THAT(log, HasSubstr("DEBUG root Event received\n"));
}

INSTANTIATE_TEST_SUITE_P(Channels, RelayOnIpv6,
                         ::testing::Values(Ipv6Case{"Ws", {}},
                                           Ipv6Case{"Wss", {"--secure-websocket"}}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quonserver::testing
