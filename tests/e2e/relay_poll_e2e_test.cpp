// The fallback poll against the real sandbox: once the broker goes silent (the connection stays
// open, no event comes through), a job submitted then is delivered only when "pollInterval" is
// set; without the key no pass runs at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "tests/e2e/relay_harness.h"

namespace quonserver::testing {
namespace {

using namespace std::chrono_literals;

struct PollCase {
  const char* name;
  std::optional<double> pollInterval;
};

void PrintTo(const PollCase& c, std::ostream* os) {
  *os << c.name;
}

class RelayFallbackPoll : public ::testing::TestWithParam<PollCase> {};

TEST_P(RelayFallbackPoll, DeliversAJobWithoutAnEventOnlyWhenSet) {
  RelayHarness h;
  auto config = h.defaultConfig();
  if (GetParam().pollInterval) config["pollInterval"] = *GetParam().pollInterval;
  h.writeConfig(config);
  h.startRelay();
  ASSERT_TRUE(eventually([&] {
    auto subs = h.status().at("wamp").at("subscriptions");
    return std::find(subs.begin(), subs.end(), h.endpoints().at("topic")) != subs.end();
  })) << readFile(h.logFile());
  // The start-up pass is over before the broker goes quiet.
  ASSERT_TRUE(eventually([&] {
    return readFile(h.logFile()).find("DEBUG root []") != std::string::npos;
  })) << readFile(h.logFile());

  h.admin("POST", "/faults", R"({"silent": true})");
  h.admin("DELETE", "/requests");
  std::string id = h.submit("%PDF-1.4\npolled\n%%EOF\n");
  auto listFetches = [&] {
    auto paths = h.requestPaths();
    return std::count(paths.begin(), paths.end(), "/quonJobList");
  };

  if (GetParam().pollInterval) {
    EXPECT_TRUE(eventually([&] { return h.done(id); }, 5s)) << readFile(h.logFile());
    EXPECT_GE(listFetches(), 1);
  } else {
    // Twice the interval the other case polls at: no pass, so the job waits.
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(h.done(id));
    EXPECT_EQ(listFetches(), 0);
  }
  // The push link never dropped: the broker just stopped talking.
  EXPECT_EQ(h.status().at("wamp").at("connections"), 1);
}

INSTANTIATE_TEST_SUITE_P(Config, RelayFallbackPoll,
                         ::testing::Values(PollCase{"PollEverySecond", 1.0},
                                           PollCase{"NoPollKey", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quonserver::testing
