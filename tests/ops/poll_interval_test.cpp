// The "pollInterval" setting: absent means no poll; a number of seconds above 0 is taken as
// it is; anything else is refused with a message naming the file and the key. The shipped
// operations sample sets it and "metricsListen" to values the relay accepts.
#include "quonserver/ops/poll_interval.h"

#include <boost/asio/io_context.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quonserver/ops/metrics_server.h"

namespace quonserver::ops {
namespace {

using nlohmann::json;
using ::testing::AllOf;
using ::testing::HasSubstr;

Configuration withPoll(std::optional<json> value) {
  json file = {{"server", "https://127.0.0.1:8443"}};
  if (value) file["pollInterval"] = std::move(*value);
  return Configuration(std::move(file), "conf/poll.json");
}

TEST(PollInterval, AbsentMeansNoPoll) {
  EXPECT_EQ(pollInterval(withPoll(std::nullopt)), std::nullopt);
}

TEST(PollInterval, SecondsAreTakenAsTheyAre) {
  for (double seconds : {1.0, 0.25, 3600.0}) {
    auto interval = pollInterval(withPoll(seconds));
    ASSERT_TRUE(interval.has_value()) << seconds;
    EXPECT_EQ(interval->count(), seconds);
  }
  EXPECT_EQ(pollInterval(withPoll(30))->count(), 30);  // an integer
}

TEST(PollInterval, RefusesWhatIsNotAPositiveNumberNamingTheKey) {
  for (const json& bad : {json(0), json(-1), json(-0.5), json("5"), json(true), json(nullptr),
                          json::array({1}), json::object()}) {
    try {
      pollInterval(withPoll(bad));
      ADD_FAILURE() << "accepted " << bad.dump();
    } catch (const ConfigError& e) {
      EXPECT_THAT(e.what(), AllOf(HasSubstr("conf/poll.json"), HasSubstr("\"pollInterval\"")))
          << bad.dump();
    }
  }
}

// The operations sample is the plain sample plus both keys, each one the relay accepts.
TEST(OperationsSample, IsThePlainSampleWithBothKeysSet) {
  Configuration plain, withOps;
  plain.load(std::string(QUON_SOURCE_DIR) + "/conf/quonserver.json");
  withOps.load(std::string(QUON_SOURCE_DIR) + "/conf/quonserver.operations.json");
  EXPECT_EQ(pollInterval(withOps)->count(), 300);
  boost::asio::io_context ioc;
  EXPECT_EQ(parseListenAddress(ioc, withOps.string("metricsListen")).port(), 9464);
  json rest = withOps.json();
  rest.erase("pollInterval");
  rest.erase("metricsListen");
  EXPECT_EQ(rest, plain.json());
  EXPECT_EQ(pollInterval(plain), std::nullopt);
  EXPECT_FALSE(plain.json().contains("metricsListen"));
}

}  // namespace
}  // namespace quonserver::ops
