// SPDX-License-Identifier: Apache-2.0
// The push channel over real WebSocket connections on loopback, against a scripted
// server: the exchange, events, refusals, losses, protocol violations, deadlines and
// back-off. The reactor's clock stands still unless a test moves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "tests/push/push_fixture.h"
#include "tests/support/case_name.h"
#include "tests/support/script_server.h"

namespace quonserver {
namespace {

using nlohmann::json;
using testing::ScriptServer;
using Cra = ScriptServer::Cra;

// The one topic the channel is given; only events naming it count as received, and each session is
// expected to send exactly one SUBSCRIBE for it.
const std::string kTopic = "http://example.test/jobs#push-token";

class PushWireTest : public testing::PushTest {
 protected:
  // The topic is set on the state before any test calls connect, so every channel made here
  // subscribes to kTopic.
  explicit PushWireTest(bool realTime = false) : PushTest(realTime) { state.topic = kTopic; }
  // Waits until the server has seen at least `times` SUBSCRIBE frames for kTopic, one per session,
  // so after n connections a test passes n. The frame is matched as text against the compact dump,
  // so the client must write it in that exact form.
  static bool subscribed(const ScriptServer& server, std::size_t times = 1) {
    return ScriptServer::waitUntil([&] {
      auto got = server.received();
      return std::size_t(std::count(got.begin(), got.end(), json({5, kTopic}).dump())) >= times;
    });
  }
};

TEST_F(PushWireTest, HandshakeAuthenticationAndSubscriptionInOrder) {
  ScriptServer server({});
  connect(server.url());
  ASSERT_TRUE(subscribed(server));

  // Exactly one handshake shows that the client neither retried nor reconnected while getting as
  // far as its subscription.
  auto handshakes = server.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  auto& h = handshakes[0].headers;
  EXPECT_EQ(handshakes[0].target, "/ws");
  EXPECT_EQ(h["sec-websocket-protocol"], "wamp");
  EXPECT_EQ(h["user-agent"], "quonserver/" QUON_VERSION);
  EXPECT_EQ(h["host"], "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(h.count("origin"), 0u);
  EXPECT_EQ(h.count("sec-websocket-extensions"), 0u);

  // The whole client side of one session is three frames: two CALLs (type 2), then the SUBSCRIBE
  // (type 5).
  std::vector<json> got;
  for (const auto& m : server.received()) got.push_back(json::parse(m));
  ASSERT_EQ(got.size(), 3u);
  // Call ids are chosen by the client, so each expected frame takes its id from the received one;
  // the only check on the ids is that they differ.
  EXPECT_EQ(got[0], json({2, got[0][1], "http://api.wamp.ws/procedure#authreq", nullptr, nullptr}));
  EXPECT_EQ(got[1], json({2, got[1][1], "http://api.wamp.ws/procedure#auth", nullptr}));
  EXPECT_NE(got[0][1], got[1][1]);
  EXPECT_EQ(got[2], json({5, kTopic}));

  auto messages = logs_->messages();
  auto opened = std::find(messages.begin(), messages.end(), "Session opened");
  auto authenticated = std::find(messages.begin(), messages.end(), "Authenticated");
  ASSERT_NE(opened, messages.end());
  ASSERT_NE(authenticated, messages.end());
  EXPECT_LT(opened, authenticated);
  EXPECT_EQ(count("Session opened", logging::INFO), 1u);
  EXPECT_EQ(count("Authenticated", logging::INFO), 1u);
  // Authentication resets the delay to retryDelayStart, which is 5 in kRetryKeys.
  EXPECT_EQ(delay(), 5);
  for (const auto& m : messages) EXPECT_FALSE(m.starts_with("Authentication refused")) << m;
  // A new session wakes the worker once without any event.
  EXPECT_TRUE(ScriptServer::waitUntil([&] { return state.quonEvent.isSet(); }));
}

TEST_F(PushWireTest, EveryEventSetsTheFlagWhateverItCarries) {
  ScriptServer server({});
  connect(server.url());
  ASSERT_TRUE(subscribed(server));
  // Counts the DEBUG records a matching EVENT leaves; this count, not the flag, shows how many
  // events arrived.
  auto events = [&] { return count("Event received", logging::DEBUG); };

  // EVENT frames are [8, topic, payload]; the flag is cleared in between so the null payload must
  // set it again on its own.
  server.sendText(json({8, kTopic, {{"job", 1}}}).dump());
  ASSERT_TRUE(ScriptServer::waitUntil([&] { return state.quonEvent.isSet(); }));
  state.quonEvent.clear();
  server.sendText(json({8, kTopic, nullptr}).dump());
  ASSERT_TRUE(ScriptServer::waitUntil([&] { return state.quonEvent.isSet(); }));

  // Ten before anyone clears the flag leave it set, once; a clear then sticks.
  state.quonEvent.clear();
  for (int i = 0; i < 10; ++i) server.sendText(json({8, kTopic, i}).dump());
  // 12 is the two events above plus these ten; waiting on the count ensures all ten were handled
  // before the flag is read.
  ASSERT_TRUE(ScriptServer::waitUntil([&] { return events() == 12; }));
  EXPECT_TRUE(state.quonEvent.isSet());
  state.quonEvent.clear();
  EXPECT_FALSE(state.quonEvent.isSet());

  // Another topic reaches nobody; the event after it is the only one counted.
  server.sendText(json({8, "http://example.test/jobs#someone-else", 1}).dump());
  server.sendText(json({8, kTopic, "last"}).dump());
  // 13 is the 12 before plus "last", so the foreign-topic event added nothing.
  ASSERT_TRUE(ScriptServer::waitUntil([&] { return events() == 13; }));
  // Still one handshake: none of these events ended the session.
  EXPECT_EQ(server.stats().handshakes, 1u);
}

// Runs once for each way the scripted server refuses: refusing the authreq call or refusing the
// auth call.
class RefusedAuthentication : public PushWireTest, public ::testing::WithParamInterface<Cra> {};

TEST_P(RefusedAuthentication, StillSubscribesAndResetsTheDelay) {
  const Cra cra = GetParam();
  ScriptServer::Options options;
  options.cra = cra;
  ScriptServer server(options);
  connect(server.url());
  ASSERT_TRUE(subscribed(server));
  // A refusal still leads to the single "Authenticated" record and the reset to 5, just as an
  // accepted authentication does.
  EXPECT_EQ(count("Authenticated", logging::INFO), 1u);
  EXPECT_EQ(delay(), 5);
  // When the authreq is refused no auth call follows, so only the authreq and the SUBSCRIBE arrive
  // (2); a refused auth leaves all three frames.
  EXPECT_EQ(server.received().size(), cra == Cra::refuseAuthreq ? 2u : 3u);
  // The broker's reason is on record, once, as a warning.
  const std::string reason = cra == Cra::refuseAuthreq
                                 ? "Authentication refused: "
                                   "http://api.wamp.ws/error#anonymous-auth-forbidden: "
                                   "authentication as anonymous forbidden"
                                 : "Authentication refused: "
                                   "http://api.wamp.ws/error#invalid-signature: "
                                   "signature for authentication request is invalid";
  EXPECT_EQ(count(reason, logging::WARNING), 1u);
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedAuthentication,
                         ::testing::Values(Cra::refuseAuthreq, Cra::refuseAuth),
                         [](const auto& info) {
                           // Gives each instance a readable suffix, Authreq or Auth, in place of
                           // the parameter's index.
                           return std::string(info.param == Cra::refuseAuthreq ? "Authreq"
                                                                               : "Auth");
                         });

// With Cra::ignore the server never answers, so the session stays inside authentication until the
// test drops it.
TEST_F(PushWireTest, AConnectionLostDuringAuthenticationNeverCountsAsAuthenticated) {
  ScriptServer::Options options;
  options.cra = Cra::ignore;
  ScriptServer server(options);
  connect(server.url());
  // One frame received means the authreq has gone out and the channel is waiting for its answer.
  ASSERT_TRUE(ScriptServer::waitUntil([&] { return server.received().size() == 1; }));
  server.drop();
  EXPECT_NE(waitRecord("clientConnectionLost "), "");
  EXPECT_EQ(count("Authenticated"), 0u);
  EXPECT_EQ(delay(), 20);  // 10 doubled, never reset
}

// One way the server ends an open session: `name` for the test name, `end` to act on the server,
// and `reason`, text the loss record must contain.
struct EndCase {
  const char* name;
  std::function<void(ScriptServer&)> end;
  const char* reason;
};

// Lets gtest print a case by its name; otherwise it would fall back to dumping the struct's bytes,
// std::function included.
void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

class ServerEndsTheConnection : public PushWireTest,
                                public ::testing::WithParamInterface<EndCase> {};

TEST_P(ServerEndsTheConnection, ReconnectsSubscribesAgainAndResetsTheDelay) {
  ScriptServer server({});
  connect(server.url());
  ASSERT_TRUE(subscribed(server));
  // The new session's own wake-up is waited out and cleared first, so the later flag check can
  // only be satisfied by the reconnected session.
  ASSERT_TRUE(ScriptServer::waitUntil([&] { return state.quonEvent.isSet(); }));
  state.quonEvent.clear();
  GetParam().end(server);
  auto record = waitRecord("clientConnectionLost ");
  EXPECT_NE(record.find(GetParam().reason), std::string::npos) << record;
  // The session had authenticated, so the delay was 5; the loss doubles it to 10, and that is also
  // the one timer pending.
  EXPECT_EQ(delay(), 10);
  EXPECT_EQ(pending(), std::vector<double>{10});
  // At 9.9 s the attempt is not yet due, so the server has still accepted only the first
  // connection; the last 0.1 s makes it due.
  advance(9.9);
  EXPECT_EQ(server.stats().accepted, 1u);
  advance(0.1);
  ASSERT_TRUE(subscribed(server, 2));
  EXPECT_EQ(server.stats().handshakes, 2u);
  EXPECT_EQ(count("Session opened"), 2u);
  EXPECT_EQ(count("Authenticated"), 2u);
  // The second authentication resets the delay to 5 again.
  EXPECT_EQ(delay(), 5);
  // Events sent while the channel was down are lost: the new session wakes the worker itself.
  EXPECT_TRUE(ScriptServer::waitUntil([&] { return state.quonEvent.isSet(); }));
  // No EVENT was ever sent, so the flag found set above can only come from the new session.
  EXPECT_EQ(count("Event received"), 0u);
}

// A dropped socket shows up as a read error; the close codes 1000, 1012 and 1013 are each handled
// as an ordinary loss that leads to the same reconnect.
INSTANTIATE_TEST_SUITE_P(
    Ends, ServerEndsTheConnection,
    ::testing::Values(EndCase{"drop", [](ScriptServer& s) { s.drop(); }, "read: "},
                      EndCase{"close1000", [](ScriptServer& s) { s.close(1000); },
                              "closed by the server: code 1000"},
                      EndCase{"close1012", [](ScriptServer& s) { s.close(1012); },
                              "closed by the server: code 1012"},
                      EndCase{"close1013", [](ScriptServer& s) { s.close(1013); },
                              "closed by the server: code 1013"}),
    [](const auto& info) { return std::string(info.param.name); });

// A server that upgrades with the wrong subprotocol (status 0) or refuses the upgrade with an HTTP
// status; `reason` is the text expected in the loss record.
struct NotWampCase {
  const char* name;
  std::string subprotocol;
  unsigned status;
  std::string reason;
};

void PrintTo(const NotWampCase& c, std::ostream* os) {
  *os << c.name;
}

class NotWamp : public PushWireTest, public ::testing::WithParamInterface<NotWampCase> {};

// A refused or wrong upgrade is logged as a lost connection rather than a failed one, and no
// session starts.
TEST_P(NotWamp, AServerThatDoesNotSpeakWampIsRefused) {
  const NotWampCase& c = GetParam();
  ScriptServer::Options options;
  options.subprotocol = c.subprotocol;
  options.refuseStatus = c.status;
  ScriptServer server(options);
  // A ticket in the address never reaches a record.
  connect(server.url() + "?ticket=s3cret-ticket");
  auto record = waitRecord("clientConnectionLost ");
  EXPECT_NE(record.find(c.reason), std::string::npos) << record;
  EXPECT_EQ(record.find("s3cret"), std::string::npos) << record;
  EXPECT_EQ(count("Session opened"), 0u);
  EXPECT_TRUE(server.received().empty());
  // No authentication ran, so the initial 10 is only doubled: 20.
  EXPECT_EQ(pending(), std::vector<double>{20});
}

// An empty subprotocol and "wamp.2.json" both count as not speaking WAMP; 403 refuses an upgrade
// that asked for "wamp".
INSTANTIATE_TEST_SUITE_P(
    Servers, NotWamp,
    ::testing::Values(NotWampCase{"NoSubprotocol", "", 0, "does not speak WAMP"},
                      NotWampCase{"Wamp2", "wamp.2.json", 0, "does not speak WAMP"},
                      NotWampCase{"Forbidden", "wamp", 403, "HTTP 403"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each violating frame must end its session with a protocol-violation loss and a reconnect; one
// server serves every case in turn.
TEST_F(PushWireTest, ProtocolViolationsCloseAndReconnect) {
  struct Case {
    std::string send;
    bool binary;
    std::string says;
  };
  const std::vector<Case> cases = {
      {json({8, kTopic, 1}).dump(), true, "binary message"},
      {"this is not json", false, "message is not JSON"},
      {R"({"type":8})", false, "not a JSON array"},
      {"[]", false, "empty array"},
      {json({"8", kTopic, 1}).dump(), false, "type is not an integer"},
      {"[9]", false, "message type 9"},
      {json({8, kTopic}).dump(), false, "EVENT with 2 elements"},
  };
  ScriptServer server({});
  connect(server.url());
  // SUBSCRIBE frames expected so far: one per session, and each case adds a session.
  std::size_t sessions = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.send);
    ASSERT_TRUE(subscribed(server, sessions));
    // Clearing the log keeps the previous case's loss record out of waitRecord and the counts
    // below.
    logs_->clear();
    if (c.binary) {
      server.sendBinary(c.send);
    } else {
      server.sendText(c.send);
    }
    auto record = waitRecord("clientConnectionLost ");
    EXPECT_EQ(record.rfind("clientConnectionLost protocol violation: ", 0), 0u) << record;
    EXPECT_NE(record.find(c.says), std::string::npos) << record;
    auto entries = logs_->entries();
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [&](const auto& e) {
                              return e.level == logging::DEBUG &&
                                     e.msg.rfind("WAMP protocol violation (", 0) == 0 &&
                                     e.msg.find(c.says) != std::string::npos;
                            }),
              1);
    EXPECT_EQ(count("Event received"), 0u);
    // Each session authenticated before the violation, so the delay went 5 to 10, and a single 10
    // s attempt is pending; advancing 10 s makes it due.
    EXPECT_EQ(pending(), std::vector<double>{10});
    advance(10);
    ++sessions;
  }
  ASSERT_TRUE(subscribed(server, sessions));
}

class OtherWelcome : public PushWireTest, public ::testing::WithParamInterface<std::string> {};

// The three welcomes differ in version, length or trailing elements; all must still lead to a
// subscription.
TEST_P(OtherWelcome, AWelcomeOfAnotherVersionOrShapeIsAccepted) {
  const std::string& welcome = GetParam();
  ScriptServer::Options options;
  options.welcome = welcome;
  ScriptServer server(options);
  connect(server.url());
  ASSERT_TRUE(subscribed(server));
  // Only the welcome with version 2 contains ",2,", and that is the only one expected to leave the
  // version note.
  EXPECT_EQ(count("Server announces WAMP version 2; going on with version 1", logging::DEBUG),
            welcome.find(",2,") != std::string::npos ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Welcomes, OtherWelcome,
                         ::testing::Values(R"([0,"s",2,"next/2"])", R"([0,"s"])",
                                           R"([0,"s",1,"x",{"more":1}])"),
                         [](const auto& info) {
                           // The welcome strings are not usable as test names, so caseName builds
                           // each name from its index and parameter.
                           return quonserver::testing::caseName(info.index, info.param);
                         });

TEST_F(PushWireTest, AMessageAboveSixteenMebibytesClosesWith1009AndReconnects) {
  ScriptServer server({});
  connect(server.url());
  ASSERT_TRUE(subscribed(server));
  // 16 MiB of payload plus the JSON around it is over the 16 MiB limit, so the frame is refused
  // with close code 1009 and no event is delivered.
  server.sendText(json({8, kTopic, std::string(16 * 1024 * 1024, 'x')}).dump());
  // Sending and refusing a frame this large can take a while, hence the 60 s wait.
  auto record = waitRecord("clientConnectionLost ", std::chrono::seconds(60));
  EXPECT_NE(record.find("code 1009"), std::string::npos) << record;
  // The server may not read our close frame: it is still busy writing when we tear down.
  EXPECT_EQ(count("Event received"), 0u);
  // The session had authenticated (5), the loss doubled it to 10, so 10 s brings the second
  // session.
  advance(10);
  ASSERT_TRUE(subscribed(server, 2));
  // Beast's default limit would not matter here, but a large event below ours is ordinary.
  server.sendText(json({8, kTopic, std::string(4 * 1024 * 1024, 'x')}).dump());
  ASSERT_TRUE(
      ScriptServer::waitUntil([&] { return state.quonEvent.isSet(); }, std::chrono::seconds(60)));
}

// A session that stalls: `welcome` empty means the server sends no WELCOME; `cra` decides whether
// the authreq is answered; `deadline` in seconds and `reason`, the loss record's text after its
// prefix.
struct DeadlineCase {
  const char* name;
  std::optional<std::string> welcome;
  Cra cra;
  double deadline;
  std::string reason;
};

void PrintTo(const DeadlineCase& c, std::ostream* os) {
  *os << c.name;
}

class SessionDeadline : public PushWireTest, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(SessionDeadline, NoWelcomeOrNoAuthenticationAnswerClosesAtItsDeadline) {
  const DeadlineCase& c = GetParam();
  ScriptServer::Options options;
  options.welcome = c.welcome;
  options.cra = c.cra;
  ScriptServer server(options);
  connect(server.url());
  ASSERT_TRUE(ScriptServer::waitUntil([&] { return server.stats().handshakes == 1; }));
  // With simulated time the deadline only starts once armed, so the test waits for the armed timer
  // before moving the clock; otherwise the advances below could go by before it exists.
  if (c.cra == Cra::ignore)  // the call's deadline is armed once its frame is written
    ASSERT_TRUE(ScriptServer::waitUntil([&] {
      auto delays = pending();
      return server.received().size() == 1 &&
             std::find(delays.begin(), delays.end(), 30.0) != delays.end();
    }));
  else  // the WELCOME deadline is armed once the client has the 101
    ASSERT_TRUE(ScriptServer::waitUntil([&] { return pending().size() == 2; }));
  // The clock stops 0.1 s short of the deadline and nothing must happen; the last 0.1 s must end
  // the session with exactly the expected record.
  advance(c.deadline - 0.1);
  EXPECT_EQ(count("clientConnectionLost " + c.reason), 0u);
  advance(0.1);
  EXPECT_EQ(waitRecord("clientConnectionLost "), "clientConnectionLost " + c.reason);
  EXPECT_EQ(count("Authenticated"), 0u);
  // The session never authenticated, so the initial 10 is doubled to 20 and never reset.
  EXPECT_EQ(delay(), 20);
}

// The WELCOME wait is 10 s and applies while the authreq is still answered; the authreq call gets
// 30 s once a WELCOME has come.
INSTANTIATE_TEST_SUITE_P(
    Deadlines, SessionDeadline,
    ::testing::Values(
        DeadlineCase{"NoWelcome", std::nullopt, Cra::accept, 10, "no WELCOME within 10 s"},
        DeadlineCase{"NoAuthreqAnswer", R"([0,"s",1,"x"])", Cra::ignore, 30,
                     "no answer to http://api.wamp.ws/procedure#authreq within 30 s"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PushWireTest, AQuietServerThatAnswersPingsKeepsTheConnection) {
  ScriptServer server({});
  connect(server.url());
  ASSERT_TRUE(subscribed(server));
  // 30 s without a frame makes the client send a ping, which this server answers.
  advance(30);
  ASSERT_TRUE(ScriptServer::waitUntil([&] { return server.stats().pingsSeen == 1; }));
  // A message after the pong proves the pong has been read too.
  server.sendText(json({8, "http://example.test/other", 1}).dump());
  EXPECT_NE(waitRecord("EVENT for unsubscribed topic"), "");
  advance(30);
  // 31 s after the ping is past its 30 s answer window; the answered ping must not end the
  // session, and the server still has one connection open.
  advance(1);
  EXPECT_EQ(count("clientConnectionLost no answer to a ping within 30 s"), 0u);
  EXPECT_EQ(server.stats().open, 1u);
}

// Idle 30 s, then a ping, then 30 s for its answer: a silent server is found out after 60 s in
// all, and not a moment earlier.
TEST_F(PushWireTest, ASilentServerIsFoundOutWithinTheTwoIntervals) {
  ScriptServer::Options options;
  options.silentAfterSubscribe = true;
  ScriptServer server(options);
  connect(server.url());
  ASSERT_TRUE(subscribed(server));
  advance(29.9);
  advance(0.1);  // 30 s without a frame: a ping goes out
  advance(29.9);
  EXPECT_EQ(count("clientConnectionLost no answer to a ping within 30 s"), 0u);
  advance(0.1);
  EXPECT_EQ(waitRecord("clientConnectionLost "),
            "clientConnectionLost no answer to a ping within 30 s");
  EXPECT_EQ(
      count("No answer from " + server.url() + " within 30 s of a ping; dropping the connection",
            logging::DEBUG),
      1u);
  // The session had authenticated, so the loss leaves 5 doubled: 10.
  EXPECT_EQ(pending(), std::vector<double>{10});
}

class PushWireRealTimeTest : public PushWireTest {
 protected:
  PushWireRealTimeTest() : PushWireTest(true) {}
};

TEST_F(PushWireRealTimeTest, ShortenedPingIntervalsWorkOnTheRealClock) {
  // Timeouts are read when the channel's factory is made, so they are shortened before connect;
  // with the real clock this test takes well under a second.
  timeouts.idleBeforePing = std::chrono::milliseconds(50);
  timeouts.pingAnswer = std::chrono::milliseconds(100);
  ScriptServer::Options options;
  options.silentAfterSubscribe = true;
  ScriptServer server(options);
  connect(server.url());
  ASSERT_TRUE(subscribed(server));
  // The record prints the 100 ms answer window as 0.1 s.
  EXPECT_EQ(waitRecord("clientConnectionLost "),
            "clientConnectionLost no answer to a ping within 0.1 s");
}

TEST_F(PushWireTest, UnreachableServerBacksOffThenRecoversAndStartsOver) {
  ScriptServer server({});
  // The server is bound and then stopped, so its port is known but nothing listens there and every
  // connect is refused.
  server.stop();  // the port is known and closed
  connect(server.url());
  std::vector<json> delays;
  auto failures = [&] {
    auto m = logs_->messages();
    return std::count_if(m.begin(), m.end(),
                         [](const auto& s) { return s.rfind("clientConnectionFailed: ", 0) == 0; });
  };
  // Each failure stores the next delay (10 doubled to 20, 40, then capped at 60, 60) and schedules
  // exactly that one attempt; advancing by it makes the next attempt due, except after the fourth
  // failure.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(ScriptServer::waitUntil([&] { return failures() == i + 1; }));
    delays.push_back(delay());
    EXPECT_EQ(pending(), std::vector<double>{delays.back().get<double>()});
    if (i < 3) advance(delays.back().get<double>());
  }
  auto record = waitRecord("clientConnectionFailed: ");
  EXPECT_NE(record.find("connect to 127.0.0.1:" + std::to_string(server.port())), std::string::npos)
      << record;
  EXPECT_EQ(delays, (std::vector<json>{20, 40, 60, 60}));
  EXPECT_EQ(count("Session opened"), 0u);

  server.start();
  // The pending 60 s attempt now reaches the restarted server; authentication resets the delay to
  // 5.
  advance(60);
  ASSERT_TRUE(subscribed(server));
  EXPECT_EQ(delay(), 5);
  // From 5 the loss doubles to 10, and the failed attempt after it doubles to 20; the reset did
  // not carry the old 60 forward.
  server.drop();
  EXPECT_NE(waitRecord("clientConnectionLost "), "");
  EXPECT_EQ(delay(), 10);
  server.stop();
  advance(10);
  ASSERT_TRUE(ScriptServer::waitUntil([&] { return failures() == 5; }));
  EXPECT_EQ(delay(), 20);
}

// A factor below 1 with a ceiling below the start, against a broker that refuses every
// upgrade: the delay is held under the ceiling, shrinks to half a second and stays there; an
// authentication still resets it to the start, above the ceiling.
TEST_F(PushWireTest, AShrinkingDelayStopsAtHalfASecondAndStartsOverAfterAuthentication) {
  // Start 8, factor 0.5, ceiling 4: the initial 10 halves to 5, is held at the ceiling 4, then
  // halves to 2.0, 1.0 and 0.5, and stays at 0.5.
  useRetryKeys({{"retryDelayStart", 8}, {"retryDelayFactor", 0.5}, {"retryDelayMax", 4}});
  ScriptServer::Options refusing;
  // Every upgrade is refused with 503, so each attempt reaches the server (accepted) but never
  // opens a session.
  refusing.refuseStatus = 503;
  ScriptServer server(refusing);
  connect(server.url());
  // Counts the failed-connection and lost-connection records together, since a refused upgrade is
  // logged as a loss.
  auto ends = [&] {
    auto m = logs_->messages();
    return std::count_if(m.begin(), m.end(),
                         [](const auto& s) { return s.starts_with("clientConnection"); });
  };
  std::vector<json> delays;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(ScriptServer::waitUntil([&] { return ends() == i + 1; }));
    delays.push_back(delay());
    EXPECT_EQ(pending(), std::vector<double>{delays.back().get<double>()});
    if (i < 5) advance(delays.back().get<double>());
  }
  // The first value keeps the integer type of the configured ceiling; the halvings after it are
  // fractions.
  EXPECT_EQ(delays, (std::vector<json>{4, 2.0, 1.0, 0.5, 0.5, 0.5}));
  EXPECT_EQ(server.stats().accepted, 6u);
  EXPECT_EQ(count("Session opened"), 0u);

  // The server now accepts; the pending 0.5 s attempt subscribes, and authentication sets the
  // delay back to 8, above the ceiling.
  server.setOptions({});
  advance(0.5);
  ASSERT_TRUE(subscribed(server));
  EXPECT_EQ(delay(), 8);
  server.drop();
  ASSERT_TRUE(ScriptServer::waitUntil([&] { return ends() == 7; }));
  // From 8 the loss halves to 4, which is also the ceiling.
  EXPECT_EQ(delay(), 4);
  EXPECT_EQ(pending(), std::vector<double>{4});
}

TEST_F(PushWireTest, AnOutageOfAMinuteIsWarnedOnceAndItsEndToldOnce) {
  ScriptServer server({});
  server.stop();
  connect(server.url());
  // The failure's DEBUG record comes first in its handler; the reactor barrier lets the rest of
  // the handler (the streak's records) run before the test looks.
  auto failures = [&] {
    // Counts only DEBUG failure records, which are written before the outage records from the same
    // handler.
    auto m = logs_->messagesAt(logging::DEBUG);
    return std::count_if(m.begin(), m.end(),
                         [](const auto& s) { return s.starts_with("clientConnectionFailed: "); });
  };
  // After the failure record appears, the reactor barrier waits for the handler to finish, so any
  // outage record it writes is already in the log.
  auto failed = [&](long times) {
    bool seen = ScriptServer::waitUntil([&] { return failures() == times; });
    settleReactor();
    return seen;
  };
  // The outage records at one level, recognised by their common prefix.
  auto streakRecords = [&](int level) {
    std::vector<std::string> out;
    for (const auto& m : logs_->messagesAt(level))
      if (m.starts_with("Push channel: ")) out.push_back(m);
    return out;
  };
  // Attempts at 0, 20 and 60 s: the third is a minute into the outage.
  ASSERT_TRUE(failed(1));
  // Attempts come at 0, 20 and 60 s (delays 20 then 40); only the third, a minute into the outage,
  // must give the single WARNING with its count of 3 attempts.
  advance(20);
  ASSERT_TRUE(failed(2));
  EXPECT_TRUE(streakRecords(logging::WARNING).empty());
  advance(40);
  ASSERT_TRUE(failed(3));
  auto warnings = streakRecords(logging::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(
      warnings[0].starts_with("Push channel: failing for 60 s (3 attempts); the latest: "
                              "connect to 127.0.0.1:" +
                              std::to_string(server.port())))
      << warnings[0];
  // The fourth attempt at 120 s fails too but adds no second WARNING.
  advance(60);  // one more failure: still the one WARNING
  ASSERT_TRUE(failed(4));

  server.start();
  // The pending 60 s attempt at 180 s subscribes, and one INFO record gives the outage's length.
  advance(60);
  ASSERT_TRUE(subscribed(server));
  EXPECT_TRUE(ScriptServer::waitUntil([&] { return !streakRecords(logging::INFO).empty(); }));
  EXPECT_EQ(streakRecords(logging::INFO),
            std::vector<std::string>{"Push channel: subscribed again after failing for 180 s"});

  // A loss mended at the next attempt is no outage to speak of.
  server.drop();
  EXPECT_NE(waitRecord("clientConnectionLost "), "");
  advance(10);
  ASSERT_TRUE(subscribed(server, 2));
  EXPECT_EQ(streakRecords(logging::WARNING).size(), 1u);
  EXPECT_EQ(streakRecords(logging::INFO).size(), 1u);
  EXPECT_EQ(failures(), 4);
}

TEST_F(PushWireTest, StoppingTheReactorEndsTheSessionLikeAnyLoss) {
  ScriptServer server({});
  connect(server.url());
  ASSERT_TRUE(subscribed(server));
  const std::string lost = "clientConnectionLost the reactor stopped";
  EXPECT_EQ(count(lost), 0u);

  // Stopping the reactor from its own thread lets the reactor thread leave run(), and the join
  // waits for that.
  reactor.callFromThread([this] { reactor.stop(); });
  thread_.join();
  // Logged at debug level and a new attempt scheduled, as for any other loss; the stopped
  // reactor never makes it.
  EXPECT_EQ(count(lost, logging::DEBUG), 1u);
  // The reactor thread has been joined, so the state and the pending timers are read directly and
  // not through onReactor; the authenticated 5 was doubled to 10.
  EXPECT_EQ(state.retryDelay.load(), 10);
  EXPECT_EQ(reactor.pendingDelays(), std::vector<double>{10});
}

// A failure inside the handler of a failed connection ends that handler only, as the network
// layer has it: it is logged at ERROR, nothing is scheduled, and the reactor goes on.
TEST_F(PushWireTest, AnErrorInAFailureHandlerLeavesTheChannelDownButTheReactorRunning) {
  // An observer whose pushLost throws, so the channel's handler for a failed connection throws
  // while it runs.
  struct BrokenObserver : RelayObserver {
    void pushLost(const std::string&) override { throw std::runtime_error("broken handler"); }
  } broken;
  ScriptServer server({});
  server.stop();
  connect(server.url(), broken);
  EXPECT_NE(waitRecord("Unhandled error in clientConnectionFailed"), "");
  auto entries = logs_->entries();
  auto error = std::find_if(entries.begin(), entries.end(), [](const auto& e) {
    return e.msg == "Unhandled error in clientConnectionFailed";
  });
  ASSERT_NE(error, entries.end());
  EXPECT_EQ(error->level, logging::ERROR);
  // The delay is still its initial 10: the throw cut the handler short before the doubling and
  // scheduling a failure otherwise brings, so nothing is pending.
  EXPECT_EQ(delay(), 10);
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(onReactor([this] { return reactor.running(); }), true);
  // The channel was given `broken` by reference, so the reactor thread and the channel are stopped
  // here while `broken` still exists; the fixture's destructor runs only after it is gone.
  stopChannel();  // before `broken` goes
}

}  // namespace
}  // namespace quonserver
