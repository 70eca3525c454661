// SPDX-License-Identifier: Apache-2.0
// The push channel's WAMP session over an in-memory transport: message checks, the anonymous
// authentication and subscription, answers and events that match nothing, and what a lost
// connection abandons.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "quonserver/push/push_channel.h"
#include "quonserver/push/wamp_message.h"
#include "quonserver/push/websocket_url.h"
#include "quonserver/text/url_text.h"
#include "tests/push/push_fixture.h"
#include "tests/support/recording_handler.h"

namespace quonserver::push {
namespace {

using nlohmann::json;

// The one topic the channel subscribes to once authenticated; only EVENTs naming exactly this
// topic count as pushes, and any other topic is logged and dropped.
const std::string kTopic = "http://example.test/jobs#push-token";
// Every call ID the channel sends must be 16 characters drawn from these 64 letters, digits, '-'
// and '_'.
const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Records the channel's outgoing side: each text is parsed back to JSON so tests can compare whole
// messages and take a call's ID from element 1, and each abort keeps its reason in order.
struct FakeTransport : WampTransport {
  std::vector<json> sent;
  std::vector<std::string> aborts;
  // Parsing with nlohmann::json throws on any text that is not JSON, so a malformed outgoing
  // message fails the test at once.
  void sendText(std::string message) override { sent.push_back(json::parse(message)); }
  void abort(std::string why) override { aborts.push_back(std::move(why)); }
};

// Counts the channel's callbacks; with eventFails set, pushEvent still counts the event before
// throwing, which lets a test check how the channel handles an observer that throws.
struct CountingObserver : RelayObserver {
  int subscribed = 0;
  int events = 0;
  bool eventFails = false;
  void pushSubscribed() override { ++subscribed; }
  void pushEvent() override {
    ++events;
    if (eventFails) throw std::runtime_error("observer broke");
  }
};

// A channel whose connection the test plays: opened at the start, fed messages by hand.
class WampSessionTest : public ::testing::Test, public testing::PushWorld {
 protected:
  // The topic must be set before the channel is built, and the connection is opened at once, so
  // each test starts with only the WELCOME deadline pending and nothing sent.
  WampSessionTest() {
    state.topic = kTopic;
    useRetryKeys(testing::kRetryKeys);
    channel = std::make_shared<PushChannel>(context(), state, pushSettings, "ws://127.0.0.1:9/",
                                            observer);
    connection().connectionOpen(transport);
  }
  // Losing the connection schedules another attempt, so the reactor is reset only after that call;
  // the channel goes last.
  ~WampSessionTest() override {
    connection().connectionLost("test over");
    reactor.reset();  // the next attempt it scheduled
    channel.reset();
  }
  // The channel as the connection side sees it: the open, lost, text and binary notifications that
  // the tests call by hand.
  ConnectionObserver& connection() { return *channel; }
  void receive(const json& m) { connection().textReceived(m.dump()); }
  // A version-1 WELCOME: type 0, session ID, protocol version 1, server ident.
  void welcome() { receive({0, "sid", 1, "server/1"}); }
  // Answers the n-th message sent, a call.
  void answer(std::size_t n, const json& result = nullptr) {
    // n counts every message sent so far, from 0, including the SUBSCRIBE; the answer is
    // CALLRESULT type 3 echoing the call ID found at element 1 of that message.
    receive({3, transport.sent.at(n)[1], result});
  }
  // Builds CALLERROR type 4 from the call's ID followed by the error parts in order: URI,
  // description and, if given, details.
  void refuse(std::size_t n, const json& error) {
    json m = {4, transport.sent.at(n)[1]};
    for (const auto& part : error) m.push_back(part);
    receive(m);
  }
  // Welcome, authreq and auth answered: subscribed.
  void subscribe() {
    // After this, sent[0] is authreq, sent[1] is auth and sent[2] is the SUBSCRIBE.
    welcome();
    answer(0);
    answer(1);
  }

  FakeTransport transport;
  CountingObserver observer;
  // Captures what the channel logs through the state's logger, so tests can check levels and exact
  // texts.
  testing::RecordLogs logs{*state.logger};
  std::shared_ptr<PushChannel> channel;
};

// Each text must raise ProtocolViolation whose message contains the listed phrase; a float 8.0 or
// a boolean is refused as a type just like a string is.
TEST(WampMessageTest, ViolationsAreRefusedWithAReason) {
  struct Case {
    std::string text;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"not json", "not JSON"},
      {R"({"a":1})", "not a JSON array"},
      {"[]", "empty array"},
      {R"(["8","t",1])", "type is not an integer"},
      {R"([8.0,"t",1])", "type is not an integer"},
      {R"([true,"t",1])", "type is not an integer"},
      {"[9]", "message type 9"},
      {R"([1,"p","u"])", "message type 1"},
      {R"([5,"t"])", "message type 5"},
      {"[0]", "WELCOME without a session ID"},
      {"[0,5]", "session ID is not a string"},
      {R"([0,"s","1"])", "version is not an integer"},
      {R"([0,"s",1,2])", "server ident is not a string"},
      {R"([3,"id"])", "CALLRESULT with 2 elements"},
      {R"([3,7,null])", "call ID is not a string"},
      {R"([4,"id","u"])", "CALLERROR with 3 elements"},
      {R"([4,"id","u","d",null,1])", "CALLERROR with 6 elements"},
      {R"([4,"id",1,"d"])", "error URI is not a string"},
      {R"([4,"id","u",null])", "error description is not a string"},
      {R"([8,"t"])", "EVENT with 2 elements"},
      {R"([8,"t",1,2])", "EVENT with 4 elements"},
      {R"([8,1,2])", "EVENT topic is not a string"},
  };
  // Any other exception type escapes the loop and fails the test, so only ProtocolViolation counts
  // as a refusal.
  for (const auto& c : cases) {
    try {
      parseServerMessage(c.text);
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const ProtocolViolation& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos)
          << c.text << " -> " << e.what();
    }
  }
}

// Version 1 lets WELCOME stop after the session ID, which leaves protocolVersion empty; trailing
// elements beyond the known ones are ignored.
TEST(WampMessageTest, AcceptsWhatVersionOneAllows) {
  auto w = std::get<WelcomeMessage>(parseServerMessage(R"([0,"s"])"));
  EXPECT_EQ(w.sessionId, "s");
  EXPECT_FALSE(w.protocolVersion);
  w = std::get<WelcomeMessage>(parseServerMessage(R"([0,"s",2,"x",{"extra":1}])"));
  EXPECT_EQ(w.protocolVersion, 2);
  // Details given as null are kept as present but null, so they are told apart from details that
  // are absent.
  auto e = std::get<CallErrorMessage>(parseServerMessage(R"([4,12,"ev:x","",null])"));
  EXPECT_EQ(e.callId, "12");  // coerced, as servers have sent numbers here
  ASSERT_TRUE(e.errorDetails);
  EXPECT_TRUE(e.errorDetails->is_null());
  auto ev = std::get<EventMessage>(parseServerMessage(R"([8,"http://t/é",null])"));
  EXPECT_EQ(ev.topicUri, "http://t/é");
  EXPECT_TRUE(std::holds_alternative<ServerCallMessage>(parseServerMessage(R"([2,"c","p"])")));
}

// Deep frames are refused before anything copies or prints them: both would recurse per level.
TEST(WampMessageTest, NestingIsBoundedForEveryMessageType) {
  // Builds n opening brackets then n closing ones, e.g. nested(2) is "[[]]"; the message's own
  // array is not counted, so 64 levels inside it pass and 65 do not.
  auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  for (const char* head : {"[2,", "[3,\"id\",", "[4,\"id\",\"u\",\"d\",", "[8,\"t\","}) {
    EXPECT_NO_THROW(parseServerMessage(head + nested(64) + "]")) << head;
    // 200000 levels checks that a very deep frame gets the same refusal instead of exhausting the
    // stack.
    for (std::size_t levels : {65, 200000}) {
      try {
        parseServerMessage(head + nested(levels) + "]");
        ADD_FAILURE() << head << " with " << levels << " levels was accepted";
      } catch (const ProtocolViolation& e) {
        EXPECT_STREQ(e.what(), "message nested deeper than 64 levels");
      }
    }
  }
  // A server call's ID is kept as raw JSON, so dumping it gives back the 64-level nest unchanged.
  auto call = std::get<ServerCallMessage>(parseServerMessage("[2," + nested(64) + "]"));
  EXPECT_EQ(call.callId.dump(), nested(64));
}

// The scheme is matched without regard to case and the host is lowercased; the default ports are
// 80 and 443, the Host header always names the port, IPv6 brackets are dropped from host but kept
// in the header, and the target keeps the query and defaults to "/".
TEST(WebSocketUrlTest, TakesAddressesApart) {
  struct Case {
    std::string url, host, hostHeader, target;
    uint16_t port;
    bool secure;
  };
  const std::vector<Case> cases = {
      {"ws://Example.COM", "example.com", "example.com:80", "/", 80, false},
      {"wss://h.test/ws?x=1&y", "h.test", "h.test:443", "/ws?x=1&y", 443, true},
      {"ws://127.0.0.1:9000/a/b", "127.0.0.1", "127.0.0.1:9000", "/a/b", 9000, false},
      {"WSS://[::1]:8443/", "::1", "[::1]:8443", "/", 8443, true},
  };
  for (const auto& c : cases) {
    auto u = parseWebSocketUrl(c.url);
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.hostHeader, c.hostHeader) << c.url;
    EXPECT_EQ(u.target, c.target) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.secure, c.secure) << c.url;
  }
  // Wrong scheme, a fragment, an empty host, no scheme, empty text, port 0 and a port above 65535
  // are each refused.
  for (std::string bad :
       {"http://h/", "ws://h/#frag", "ws:///path", "h:80", "", "ws://h:0/", "ws://h:99999/"}) {
    try {
      parseWebSocketUrl(bad);
      ADD_FAILURE() << bad << " was accepted";
    } catch (const std::invalid_argument& e) {
      // Named as records show an address: without a query or fragment, which may carry secrets.
      EXPECT_NE(std::string(e.what()).find("'" + text::urlForLog(bad) + "'"), std::string::npos)
          << e.what();
    }
  }
  // A password or a ticket is never part of the refusal, whatever made the address bad.
  for (std::string bad :
       {"wss://user:pw-PASS@h/ws?ticket=tk-SECRET", "wss://user:pw-PASS@[::1/ws?ticket=tk-SECRET",
        "wss:user:pw-PASS@h/ws?ticket=tk-SECRET"}) {
    // Userinfo with a query, a broken IPv6 bracket and a scheme without "//" all fail, each in a
    // different place of the parse.
    try {
      parseWebSocketUrl(bad);
      ADD_FAILURE() << bad << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).find("pw-PASS"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("tk-SECRET"), std::string::npos) << e.what();
    }
  }
}

TEST_F(WampSessionTest, AuthenticatesAnonymouslyThenSubscribesAndWakesTheWorker) {
  // Set to a high value so the reset to 5 after subscribing is visible.
  state.retryDelay.store(40);
  EXPECT_EQ(reactor.pendingDelays(), std::vector<double>{10});  // the WELCOME deadline
  EXPECT_TRUE(transport.sent.empty());

  welcome();
  ASSERT_EQ(transport.sent.size(), 1u);
  // authreq is a type-2 CALL with two null arguments; auth below carries one null and no
  // signature.
  EXPECT_EQ(transport.sent[0], json({2, transport.sent[0][1],
                                     "http://api.wamp.ws/procedure#authreq", nullptr, nullptr}));
  EXPECT_EQ(reactor.pendingDelays(), std::vector<double>{30});  // the call's deadline only

  // The challenge, whatever it is, is not signed.
  answer(0, "{\"authid\":\"a challenge\"}");
  ASSERT_EQ(transport.sent.size(), 2u);
  EXPECT_EQ(transport.sent[1],
            json({2, transport.sent[1][1], "http://api.wamp.ws/procedure#auth", nullptr}));
  // Both call IDs are checked for length and alphabet, and they must differ from each other.
  for (const auto& call : transport.sent) {
    const auto id = call[1].get<std::string>();
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of(kAlphabet), std::string::npos) << id;
  }
  EXPECT_NE(transport.sent[0][1], transport.sent[1][1]);
  EXPECT_FALSE(state.quonEvent.isSet());
  EXPECT_EQ(observer.subscribed, 0);

  // Only the answer to auth completes the handshake: it sends SUBSCRIBE, resets the retry delay,
  // sets the worker's event, notifies the observer once and leaves no deadline pending.
  answer(1, {{"pubsub", json::array()}, {"rpc", json::array()}});
  ASSERT_EQ(transport.sent.size(), 3u);
  EXPECT_EQ(transport.sent[2], json({5, kTopic}));
  EXPECT_EQ(state.retryDelay.load(), 5);
  EXPECT_TRUE(state.quonEvent.isSet());
  EXPECT_EQ(observer.subscribed, 1);
  EXPECT_TRUE(reactor.pendingDelays().empty());
  EXPECT_EQ(logs->messagesAt(logging::INFO),
            (std::vector<std::string>{"Session opened", "Authenticated"}));
  EXPECT_TRUE(transport.aborts.empty());
}

// A refusal of either step is recorded with the broker's words and then goes on as an
// acceptance: the channel subscribes all the same.
TEST_F(WampSessionTest, ARefusalIsRecordedAndTheChannelSubscribesAllTheSame) {
  // refusedCall picks which step the broker refuses; the record is the single WARNING the channel
  // must log for it.
  struct Case {
    std::size_t refusedCall;  // 0: authreq, 1: auth
    json error;
    std::string record;
  };
  const std::vector<Case> cases = {
      {0,
       {"http://api.wamp.ws/error#anonymous-auth-forbidden", "anonymous forbidden"},
       "Authentication refused: http://api.wamp.ws/error#anonymous-auth-forbidden: anonymous "
       "forbidden"},
      {1,
       {"http://e#no", "refused", {{"why", 1}}},
       "Authentication refused: http://e#no: refused "
       "{\"why\":1}"},
      {1, {"", "no reason", nullptr}, "Authentication refused: no reason"},
  };
  // Each case starts a fresh session on an emptied transport, so message indexes start again at 0.
  for (const auto& c : cases) {
    connection().connectionLost("next case");
    transport = {};
    logs->clear();
    connection().connectionOpen(transport);
    welcome();
    if (c.refusedCall == 1) answer(0);
    refuse(c.refusedCall, c.error);
    // A refused authreq sends no auth, so only authreq and SUBSCRIBE go out (2); a refused auth
    // gives authreq, auth and SUBSCRIBE (3).
    ASSERT_EQ(transport.sent.size(), c.refusedCall + 2) << c.record;
    EXPECT_EQ(transport.sent.back(), json({5, kTopic})) << c.record;
    EXPECT_EQ(logs->messagesAt(logging::WARNING), std::vector<std::string>{c.record});
  }
}

// An answer is matched by call ID against calls still pending, and each call is dropped from that
// set by its first answer.
TEST_F(WampSessionTest, AnswersThatMatchNoPendingCallAreIgnored) {
  receive({3, "early-answer0000", nullptr});  // before WELCOME
  welcome();
  receive({3, "unknown-call-id0", 1});
  receive({4, "unknown-call-id0", "http://e#x", "no"});
  EXPECT_EQ(transport.sent.size(), 1u);
  answer(0);
  answer(0);  // a second answer to authreq is not auth's
  ASSERT_EQ(transport.sent.size(), 2u);
  answer(1);
  answer(1);  // nor is a second answer to auth a second subscription
  EXPECT_EQ(transport.sent.size(), 3u);
  EXPECT_EQ(observer.subscribed, 1);
  EXPECT_TRUE(transport.aborts.empty());
}

// A lost connection ends its session: the pending call's deadline goes, a late answer reaches
// nobody, and the next connection starts again from WELCOME, deaf to events until it has
// subscribed in turn.
TEST_F(WampSessionTest, ALostConnectionEndsItsSession) {
  subscribe();
  connection().connectionLost("gone");
  connection().connectionOpen(transport);
  welcome();
  // The three messages of the first session plus the new authreq at index 3.
  ASSERT_EQ(transport.sent.size(), 4u);  // authreq again
  state.quonEvent.clear();
  receive({8, kTopic, 1});
  EXPECT_FALSE(state.quonEvent.isSet());
  connection().connectionLost("gone again");
  // Only the next attempts are pending: 5 doubled, then doubled again.
  EXPECT_EQ(reactor.pendingDelays(), (std::vector<double>{10, 20}));
  // Answers the second session's authreq after its connection is gone: nothing is sent and no
  // second subscription happens.
  answer(3);
  EXPECT_EQ(transport.sent.size(), 4u);
  EXPECT_EQ(observer.subscribed, 1);
  EXPECT_EQ(observer.events, 0);
}

TEST_F(WampSessionTest, OneWelcomeOpensTheSessionAndOnlyTheTopicsEventsWakeTheWorker) {
  receive({8, kTopic, 1});  // before the session: dropped
  // The first WELCOME opens the session even though it announces version 2; the second one is only
  // logged.
  receive({0, "s1", 2, "future"});
  receive({0, "s2", 1, "again"});
  EXPECT_EQ(transport.sent.size(), 1u);
  answer(0);
  receive({8, kTopic, 1});  // before the subscription: dropped
  answer(1);
  state.quonEvent.clear();
  receive({8, "http://example.test/jobs#other", 1});
  EXPECT_FALSE(state.quonEvent.isSet());
  EXPECT_EQ(observer.events, 0);
  // A null payload still counts as a push.
  receive({8, kTopic, nullptr});
  EXPECT_TRUE(state.quonEvent.isSet());
  EXPECT_EQ(observer.events, 1);
  auto messages = logs->messages();
  for (const char* expected :
       {"Server announces WAMP version 2; going on with version 1",
        "Second WELCOME ignored (session s2)",
        "EVENT for unsubscribed topic http://example.test/jobs#other dropped", "Event received"}) {
    EXPECT_NE(std::find(messages.begin(), messages.end(), expected), messages.end()) << expected;
  }
  EXPECT_TRUE(transport.aborts.empty());
}

// Both the binary frame and the unknown type 9 abort the connection; the log was cleared after
// WELCOME, so each abort leaves exactly one record, at DEBUG.
TEST_F(WampSessionTest, ViolationsAndBinaryMessagesDropTheConnectionWithADebugRecord) {
  welcome();
  logs->clear();
  connection().binaryReceived();
  connection().textReceived("[9]");
  ASSERT_EQ(transport.aborts.size(), 2u);
  EXPECT_EQ(transport.aborts[0], "protocol violation: binary message");
  auto entries = logs->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, logging::DEBUG);
  EXPECT_EQ(entries[0].msg, "WAMP protocol violation (binary message); dropping the connection");
}

TEST_F(WampSessionTest, AnExceptionInTheObserverIsLoggedAndDropsTheConnection) {
  subscribe();
  observer.eventFails = true;
  // The observer's exception does not leave receive: the channel catches it, aborts with a fixed
  // reason and ends its log with an ERROR record.
  receive({8, kTopic, 1});
  EXPECT_EQ(transport.aborts, std::vector<std::string>{"error in a session callback"});
  ASSERT_FALSE(logs->entries().empty());
  EXPECT_EQ(logs->entries().back().level, logging::ERROR);
}

}  // namespace
}  // namespace quonserver::push
