// SPDX-License-Identifier: Apache-2.0
// Reconnect back-off of the push channel, driven directly through the connection's reports with
// time standing still: what is stored in retryDelay, what gets scheduled, and the reset an
// authentication makes.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "quonserver/push/push_channel.h"
#include "tests/push/push_fixture.h"
#include "tests/support/recording_handler.h"

namespace quonserver {
namespace {

using nlohmann::json;

// The channel of one test, on a fresh state whose reactor's clock stands still; the test plays
// its connection.
class BackOffTest : public ::testing::Test, public testing::PushWorld {
 protected:
  BackOffTest() { setKeys(); }
  ~BackOffTest() override { channel.reset(); }
  // A channel with `keys` as its reconnect figures.
  void setKeys() {
    useRetryKeys(keys);
    channel =
        std::make_shared<push::PushChannel>(context(), state, pushSettings, "ws://127.0.0.1:9/");
  }
  push::ConnectionObserver& connection() { return *channel; }
  // One failure; returns the delays pending afterwards and forgets them.
  std::vector<double> failOnce() {
    connection().connectionFailed("refused");
    auto delays = reactor.pendingDelays();
    reactor.reset();
    return delays;
  }

  // A session taken through its authentication as a broker would; it stays open.
  void authenticate() {
    connection().connectionOpen(transport);
    connection().textReceived(json::array({0, "sid", 1, "server/1"}).dump());
    for (std::size_t call : {0, 1})  // authreq, then auth
      connection().textReceived(json::array({3, transport.sent.at(call)[1], nullptr}).dump());
  }

  struct Transport : push::WampTransport {
    std::vector<json> sent;
    void sendText(std::string message) override { sent.push_back(json::parse(message)); }
    void abort(std::string) override {}
  } transport;

  json keys = testing::kRetryKeys;
  std::shared_ptr<push::PushChannel> channel;
};

TEST_F(BackOffTest, GrowsToTheCeilingAndStartsOverFromTheResetValue) {
  std::vector<json> stored;
  std::vector<std::vector<double>> scheduled;
  for (int i = 0; i < 4; ++i) {
    scheduled.push_back(failOnce());
    stored.push_back(state.retryDelay.load());
  }
  authenticate();
  EXPECT_EQ(state.retryDelay.load(), keys["retryDelayStart"]);
  for (int i = 0; i < 2; ++i) {
    connection().connectionLost("gone");
    scheduled.push_back(reactor.pendingDelays());
    reactor.reset();
    stored.push_back(state.retryDelay.load());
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
      {40, 2, 25, 25},      // a ceiling below the delay lowers it
      {10, 0.5, 60, 5.0},   // a factor below 1 shrinks it
      {0.8, 0.5, 60, 0.5},  // down to half a second
      {0.5, 0.5, 60, 0.5},  // and no further
      {1, 0, 60, 0.5},
      {1, -2, 60, 0.5},
      {0.3, 0.5, 60, 0.3},  // a delay set below the floor stays as set
      {0.3, 2, 60, 0.6},
      {10, 0.5, 0.2, 0.2},  // a ceiling below the floor is used as set
      // A factor beyond signed 64 bits is a huge factor, not a negative one wrapped round.
      {10, json(std::numeric_limits<std::uint64_t>::max()), 60, 60},
  };
  for (const auto& c : cases) {
    state.retryDelay.store(c.current);
    keys["retryDelayFactor"] = c.factor;
    keys["retryDelayMax"] = c.ceiling;
    setKeys();
    auto delays = failOnce();
    EXPECT_EQ(state.retryDelay.load(), c.expected)
        << c.current << " x " << c.factor << " max " << c.ceiling;
    EXPECT_EQ(state.retryDelay.load().type(), c.expected.type()) << c.current << " x " << c.factor;
    ASSERT_EQ(delays.size(), 1u);
    EXPECT_DOUBLE_EQ(delays[0], c.expected.get<double>());
  }
}

TEST_F(BackOffTest, LogsEachKindOfEndWithItsOwnFormat) {
  testing::RecordLogs logs(*state.logger);
  connection().connectionFailed("connect to h:1: Connection refused");
  connection().connectionLost("read: End of file");
  auto entries = logs->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].msg, "clientConnectionFailed: connect to h:1: Connection refused");
  EXPECT_EQ(entries[1].msg, "clientConnectionLost read: End of file");
  EXPECT_EQ(entries[0].level, logging::DEBUG);
  EXPECT_EQ(entries[1].level, logging::DEBUG);
  // A failed attempt and a lost connection draw on the same delay.
  EXPECT_EQ(state.retryDelay.load(), 40);
}

TEST_F(BackOffTest, TheScheduledAttemptConnectsThroughTheSameChannel) {
  failOnce();                                // 20
  connection().connectionFailed("refused");  // 40, kept this time
  reactor.callFromThread([this] { simulatedTime.advance(std::chrono::duration<double>(39.9)); });
  reactor.callFromThread([&] {
    EXPECT_EQ(channel->state(), push::PushChannel::State::disconnected);
    simulatedTime.advance(std::chrono::duration<double>(0.1));
    reactor.callFromThread([&] {
      EXPECT_EQ(channel->state(), push::PushChannel::State::connecting);
      channel->disconnect();
      reactor.stop();
    });
  });
  reactor.run();
}

// The longest reconnect delay the settings allow (a day) is waited in full on the reactor's
// clock: the attempt comes then, not at once.
TEST_F(BackOffTest, TheLongestDelayAllowedIsWaitedInFull) {
  keys["retryDelayStart"] = 86400;
  keys["retryDelayMax"] = 86400;
  setKeys();
  authenticate();
  connection().connectionLost("gone");
  EXPECT_EQ(reactor.pendingDelays(), std::vector<double>{86400});
  reactor.callFromThread([this] {
    simulatedTime.advance(std::chrono::seconds(86400) - std::chrono::milliseconds(100));
  });
  reactor.callFromThread([&] {
    EXPECT_EQ(channel->state(), push::PushChannel::State::disconnected);
    simulatedTime.advance(std::chrono::milliseconds(100));
    reactor.callFromThread([&] {
      EXPECT_EQ(channel->state(), push::PushChannel::State::connecting);
      channel->disconnect();
      reactor.stop();
    });
  });
  reactor.run();
}

}  // namespace
}  // namespace quonserver
