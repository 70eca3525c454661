// Reconnect back-off of the push channel's factory, driven directly with the reactor's
// clock standing still: what is stored in retryDelay and what gets scheduled.
#include <gtest/gtest.h>

#include "quonserver/push/retry_delay.h"
#include "tests/push/push_fixture.h"

namespace quonserver {
namespace {

using nlohmann::json;

class BackOffTest : public testing::PushTest {
 protected:
  void SetUp() override {
    PushTest::SetUp();
    factory_ = std::make_shared<PubSubClientFactory>("ws://127.0.0.1:9/");
    connector_ = std::make_shared<push::Connector>(factory_);
  }
  // One failure; returns the delays pending afterwards and forgets them.
  std::vector<double> failOnce() {
    factory_->clientConnectionFailed(connector_, push::Reason("refused"));
    auto delays = reactor.pendingDelays();
    reactor.reset();
    return delays;
  }
};

TEST_F(BackOffTest, GrowsToTheCeilingAndStartsOverFromTheResetValue) {
  std::vector<json> stored;
  std::vector<std::vector<double>> scheduled;
  for (int i = 0; i < 4; ++i) {
    scheduled.push_back(failOnce());
    stored.push_back(retryDelay);
  }
  retryDelay = config["retryDelayStart"];  // what an ended authentication does
  for (int i = 0; i < 2; ++i) {
    factory_->clientConnectionLost(connector_, push::Reason("gone"));
    scheduled.push_back(reactor.pendingDelays());
    reactor.reset();
    stored.push_back(retryDelay);
  }
  EXPECT_EQ(stored, (std::vector<json>{20, 40, 60, 60, 10, 20}));
  EXPECT_EQ(scheduled, (std::vector<std::vector<double>>{{20}, {40}, {60}, {60}, {10}, {20}}));
}

TEST_F(BackOffTest, KeepsIntegersAndFractionsAsTheConfigurationGivesThem) {
  struct Case {
    json current, factor, ceiling, expected;
  };
  const std::vector<Case> cases = {
      {10, 2, 60, 20},      // int × int stays int
      {10, 1.5, 60, 15.0},  // a fraction anywhere makes a fraction
      {2.5, 2, 60, 5.0},
      {30, 2, 60.0, 60.0},  // equal to the ceiling: the configured value is stored
      {30, 2, 60, 60},
      {40, 2, 25, 25},     // a ceiling below the delay lowers it
      {10, 0.5, 60, 5.0},  // a factor below 1 shrinks it, with no floor
      {0.001, 0.5, 60, 0.0005},
  };
  for (const auto& c : cases) {
    retryDelay = c.current;
    config["retryDelayFactor"] = c.factor;
    config["retryDelayMax"] = c.ceiling;
    auto delays = failOnce();
    EXPECT_EQ(retryDelay, c.expected) << c.current << " x " << c.factor << " max " << c.ceiling;
    EXPECT_EQ(retryDelay.type(), c.expected.type()) << c.current << " x " << c.factor;
    ASSERT_EQ(delays.size(), 1u);
    EXPECT_DOUBLE_EQ(delays[0], c.expected.get<double>());
  }
}

TEST_F(BackOffTest, BadConfigurationStoresNothingSchedulesNothingAndIsLogged) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"no factor", [] { config.erase("retryDelayFactor"); }, "\"retryDelayFactor\" is missing"},
      {"no ceiling", [] { config.erase("retryDelayMax"); }, "\"retryDelayMax\" is missing"},
      {"text factor", [] { config["retryDelayFactor"] = "2"; },
       "\"retryDelayFactor\" is not a number"},
      {"null ceiling", [] { config["retryDelayMax"] = nullptr; },
       "\"retryDelayMax\" is not a number"},
      {"no configuration", [] { config = nullptr; }, "\"retryDelayFactor\" is missing"},
  };
  for (const auto& c : cases) {
    SetUp();
    c.spoil();
    retryDelay = 10;
    testing::RecordLogs logs(*logger);
    auto connection = connector_;  // the network layer calls this way and survives the throw
    try {
      factory_->clientConnectionFailed(connection, push::Reason("refused"));
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos)
          << c.name << ": " << e.what();
    }
    EXPECT_EQ(retryDelay, 10) << c.name;
    EXPECT_TRUE(reactor.pendingDelays().empty()) << c.name;
    // The failure itself was still logged first.
    EXPECT_EQ(logs->messages(), std::vector<std::string>{"clientConnectionFailed: refused"})
        << c.name;
    TearDown();
  }
}

TEST_F(BackOffTest, LogsEachKindOfEndWithItsOwnFormat) {
  testing::RecordLogs logs(*logger);
  factory_->clientConnectionFailed(connector_, push::Reason("connect to h:1: Connection refused"));
  factory_->clientConnectionLost(connector_, push::Reason("read: End of file"));
  auto entries = logs->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].msg, "clientConnectionFailed: connect to h:1: Connection refused");
  EXPECT_EQ(entries[1].msg, "clientConnectionLost read: End of file");
  EXPECT_EQ(entries[0].level, logging::DEBUG);
  EXPECT_EQ(entries[1].level, logging::DEBUG);
  // A failed attempt and a lost connection draw on the same delay.
  EXPECT_EQ(retryDelay, 40);
}

TEST_F(BackOffTest, TheScheduledAttemptConnectsThroughTheSameConnector) {
  failOnce();                                                             // 20
  factory_->clientConnectionFailed(connector_, push::Reason("refused"));  // 40, kept this time
  reactor.callFromThread([] { reactor.advance(std::chrono::duration<double>(39.9)); });
  reactor.callFromThread([&] {
    EXPECT_EQ(connector_->state(), push::Connector::State::disconnected);
    reactor.advance(std::chrono::duration<double>(0.1));
    reactor.callFromThread([&] {
      EXPECT_EQ(connector_->state(), push::Connector::State::connecting);
      connector_->disconnect();
      reactor.stop();
    });
  });
  reactor.run();
}

}  // namespace
}  // namespace quonserver
