// The WAMP session over an in-memory transport: message checks, calls and their
// results, prefixes, subscriptions, authentication, and what a lost connection abandons.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "quonserver/push/deferred.h"
#include "quonserver/push/wamp_cra_client_protocol.h"
#include "quonserver/push/wamp_message.h"
#include "quonserver/push/websocket_url.h"
#include "quonserver/text/url_text.h"
#include "tests/push/push_fixture.h"
#include "tests/support/recording_handler.h"

namespace quonserver::push {
namespace {

using nlohmann::json;

struct FakeTransport : WampTransport {
  std::vector<json> sent;
  std::vector<std::string> aborts;
  void sendText(std::string message) override { sent.push_back(json::parse(message)); }
  void abort(std::string why) override { aborts.push_back(std::move(why)); }
};

struct CountingSession : WampCraClientProtocol {
  using WampCraClientProtocol::WampCraClientProtocol;
  int opened = 0;
  void onSessionOpen() override { ++opened; }
};

class WampSessionTest : public ::testing::Test, public testing::PushWorld {
 protected:
  WampSessionTest() { session.connectionMade(transport); }
  ~WampSessionTest() override { session.connectionLost(); }
  void receive(const json& m) { session.textMessageReceived(m.dump()); }
  void welcome() { receive({0, "sid", 1, "server/1"}); }

  FakeTransport transport;
  PushContext pushContext = context();
  CountingSession session{pushContext};
};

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

TEST(WampMessageTest, AcceptsWhatVersionOneAllows) {
  auto w = std::get<WelcomeMessage>(parseServerMessage(R"([0,"s"])"));
  EXPECT_EQ(w.sessionId, "s");
  EXPECT_FALSE(w.protocolVersion);
  w = std::get<WelcomeMessage>(parseServerMessage(R"([0,"s",2,"x",{"extra":1}])"));
  EXPECT_EQ(w.protocolVersion, 2);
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
  auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  for (const char* head : {"[2,", "[3,\"id\",", "[4,\"id\",\"u\",\"d\",", "[8,\"t\","}) {
    EXPECT_NO_THROW(parseServerMessage(head + nested(64) + "]")) << head;
    for (std::size_t levels : {65, 200000}) {
      try {
        parseServerMessage(head + nested(levels) + "]");
        ADD_FAILURE() << head << " with " << levels << " levels was accepted";
      } catch (const ProtocolViolation& e) {
        EXPECT_STREQ(e.what(), "message nested deeper than 64 levels");
      }
    }
  }
  auto call = std::get<ServerCallMessage>(parseServerMessage("[2," + nested(64) + "]"));
  EXPECT_EQ(call.callId.dump(), nested(64));
}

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
    try {
      parseWebSocketUrl(bad);
      ADD_FAILURE() << bad << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).find("pw-PASS"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("tk-SECRET"), std::string::npos) << e.what();
    }
  }
}

TEST_F(WampSessionTest, CallResultsAndErrorsReachTheirOwnCalls) {
  welcome();
  std::vector<CallOutcome> a, b, c;
  session.call("http://p/a", json::array({1, "x"})).addBoth([&](auto& o) { a.push_back(o); });
  session.call("http://p/b", json::array()).addBoth([&](auto& o) { b.push_back(o); });
  session.call("http://p/c", json::array({nullptr})).addBoth([&](auto& o) { c.push_back(o); });
  ASSERT_EQ(transport.sent.size(), 3u);
  EXPECT_EQ(transport.sent[0], json({2, transport.sent[0][1], "http://p/a", 1, "x"}));
  EXPECT_EQ(transport.sent[1].size(), 3u);
  std::set<std::string> ids;
  for (const auto& m : transport.sent) {
    auto id = m[1].get<std::string>();
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(
        id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u);
  // Answers in another order than the calls; a duplicate and an unknown ID are ignored.
  receive({4, transport.sent[1][1], "http://e#no", "refused", {{"why", 1}}});
  receive({3, transport.sent[0][1], {{"ok", true}}});
  receive({3, transport.sent[0][1], "again"});
  receive({3, "unknown-call-id0", 1});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(std::get<json>(a[0]), json({{"ok", true}}));
  ASSERT_EQ(b.size(), 1u);
  const auto& failure = std::get<CallFailure>(b[0]);
  EXPECT_EQ(failure.errorUri, "http://e#no");
  EXPECT_EQ(failure.errorDesc, "refused");
  EXPECT_EQ(failure.errorDetails, json({{"why", 1}}));
  EXPECT_TRUE(c.empty());
  EXPECT_TRUE(transport.aborts.empty());
  EXPECT_EQ(reactor.pendingDelays().size(), 1u);  // only c's deadline is left
}

TEST_F(WampSessionTest, ALostConnectionAbandonsPendingCallsWithoutFiringThem) {
  welcome();
  bool fired = false;
  session.authenticate().addBoth([&](auto&) { fired = true; });
  session.call("http://p/x", json::array()).addBoth([&](auto&) { fired = true; });
  session.connectionLost();
  EXPECT_FALSE(fired);
  EXPECT_TRUE(reactor.pendingDelays().empty());  // deadlines gone with the calls
  // A late answer after the loss reaches nobody.
  session.textMessageReceived(json({3, transport.sent[0][1], nullptr}).dump());
  EXPECT_FALSE(fired);
}

TEST_F(WampSessionTest, AnonymousAuthenticationIgnoresTheChallenge) {
  welcome();
  std::vector<CallOutcome> done;
  session.authenticate().addBoth([&](auto& o) { done.push_back(o); });
  ASSERT_EQ(transport.sent.size(), 1u);
  EXPECT_EQ(transport.sent[0], json({2, transport.sent[0][1],
                                     "http://api.wamp.ws/procedure#authreq", nullptr, nullptr}));
  receive({3, transport.sent[0][1], "{\"authid\":\"a challenge\"}"});
  ASSERT_EQ(transport.sent.size(), 2u);
  EXPECT_EQ(transport.sent[1],
            json({2, transport.sent[1][1], "http://api.wamp.ws/procedure#auth", nullptr}));
  EXPECT_TRUE(done.empty());
  json permissions = {{"pubsub", json::array()}, {"rpc", json::array()}};
  receive({3, transport.sent[1][1], permissions});
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(std::get<json>(done[0]), permissions);
}

TEST_F(WampSessionTest, ARefusedAuthenticationRequestEndsWithoutAuth) {
  welcome();
  std::vector<CallOutcome> done;
  session.authenticate().addBoth([&](auto& o) { done.push_back(o); });
  receive({4, transport.sent[0][1], "http://api.wamp.ws/error#anonymous-auth-forbidden",
           "authentication as anonymous forbidden"});
  EXPECT_EQ(transport.sent.size(), 1u);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(std::get<CallFailure>(done[0]).errorUri,
            "http://api.wamp.ws/error#anonymous-auth-forbidden");
}

TEST_F(WampSessionTest, PrefixesExpandTopicsForSubscriptionsAndEvents) {
  welcome();
  std::vector<std::string> got;
  session.prefix("ev", "http://example.test/event#");
  EXPECT_THROW(session.prefix("ev", "http://other/"), std::invalid_argument);
  session.subscribe("ev:a",
                    [&](const std::string& t, const json& e) { got.push_back(t + e.dump()); });
  session.subscribe("http://example.test/event#a", [&](const std::string& t, const json& e) {
    got.push_back("second:" + t + e.dump());
  });
  session.subscribe("http://plain/topic",
                    [&](const std::string& t, const json&) { got.push_back(t); });
  EXPECT_EQ(transport.sent,
            (std::vector<json>{
                {1, "ev", "http://example.test/event#"}, {5, "ev:a"}, {5, "http://plain/topic"}}));
  receive({8, "ev:a", 1});
  receive({8, "http://example.test/event#a", nullptr});
  receive({8, "http://plain/topic", {}});
  receive({8, "xx:a", 1});                 // unknown prefix: no match
  receive({8, "http://unsubscribed", 1});  // dropped
  EXPECT_EQ(got, (std::vector<std::string>{"second:http://example.test/event#a1",
                                           "second:http://example.test/event#anull",
                                           "http://plain/topic"}));
  EXPECT_EQ(session.resolveCurie("http://x/y"), "http://x/y");
  EXPECT_EQ(session.resolveCurie(":x"), ":x");
  EXPECT_TRUE(transport.aborts.empty());
}

TEST_F(WampSessionTest, WelcomeOpensTheSessionOnceAndItsDeadlineStops) {
  EXPECT_EQ(reactor.pendingDelays(), std::vector<double>{10});
  testing::RecordLogs logs(*state.logger);
  receive({0, "s1", 2, "future"});
  receive({0, "s2", 1, "again"});
  EXPECT_EQ(session.opened, 1);
  EXPECT_EQ(session.sessionId(), "s1");
  EXPECT_TRUE(reactor.pendingDelays().empty());
  auto messages = logs->messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Server announces WAMP version 2; going on with version 1"),
            messages.end());
  EXPECT_TRUE(transport.aborts.empty());
}

TEST_F(WampSessionTest, ViolationsAndBinaryMessagesDropTheConnectionWithADebugRecord) {
  testing::RecordLogs logs(*state.logger);
  welcome();
  session.binaryMessageReceived();
  session.textMessageReceived("[9]");
  ASSERT_EQ(transport.aborts.size(), 2u);
  EXPECT_EQ(transport.aborts[0], "protocol violation: binary message");
  auto entries = logs->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, logging::DEBUG);
  EXPECT_EQ(entries[0].msg, "WAMP protocol violation (binary message); dropping the connection");
}

TEST_F(WampSessionTest, AnExceptionInAnEventHandlerIsLoggedAndDropsTheConnection) {
  testing::RecordLogs logs(*state.logger);
  welcome();
  session.subscribe("http://t", [](const std::string&, const json&) {
    throw std::runtime_error("handler broke");
  });
  receive({8, "http://t", 1});
  ASSERT_EQ(transport.aborts.size(), 1u);
  ASSERT_FALSE(logs->entries().empty());
  EXPECT_EQ(logs->entries().back().level, logging::ERROR);
}

// A callback that throws ends itself only: the error is logged at ERROR and the callbacks after
// it see it as the outcome, a failure naming what was thrown.
TEST(Deferred, AnExceptionInACallbackIsLoggedAndReachesTheNextAsAFailure) {
  testing::PushWorld world;
  testing::RecordLogs logs(*world.state.logger);
  Deferred deferred(world.state.logger);
  std::vector<CallOutcome> seen;
  deferred.addBoth([](const CallOutcome&) { throw std::runtime_error("callback broke"); });
  deferred.addBoth([&](const CallOutcome& outcome) { seen.push_back(outcome); });
  deferred.fire(json(1));
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_FALSE(succeeded(seen[0]));
  EXPECT_EQ(std::get<CallFailure>(seen[0]).str(), "callback broke");
  auto entries = logs->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].msg, "Unhandled error in Deferred:");
  EXPECT_EQ(entries[0].level, logging::ERROR);
}

}  // namespace
}  // namespace quonserver::push
