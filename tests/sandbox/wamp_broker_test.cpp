// SPDX-License-Identifier: Apache-2.0
// The WAMP v1 broker over real WebSocket connections: handshake, WELCOME, anonymous CRA,
// subscriptions, events on new jobs, publishing between clients, and protocol violations.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tests/sandbox/sandbox_fixture.h"
#include "tests/sandbox/wamp_client.h"
#include "tools/sandbox/certificates.h"

namespace quonserver::sandbox::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Procedure URIs for the anonymous CRA exchange; replies to them carry the CALL's id.
constexpr const char* kAuthReq = "http://api.wamp.ws/procedure#authreq";
constexpr const char* kAuth = "http://api.wamp.ws/procedure#auth";
// Error URIs are this prefix followed by the error name, such as "no-such-authkey".
constexpr const char* kErrors = "http://api.wamp.ws/error#";

class WampBrokerTest : public SandboxTest {
 protected:
  // A connected, authenticated client subscribed to `topic`.
  std::unique_ptr<WampClient> subscriber(const std::string& topic) {
    auto client = std::make_unique<WampClient>();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void; on failure the client is still returned.
    EXPECT_TRUE(client->connect(sandbox->wsUrl()));
    auto auth = client->welcomeAndAuthenticate();
    // Message type 3 is CALLRESULT; anything else, or no reply, fails here.
    EXPECT_TRUE(auth && (*auth)[0] == 3) << (auth ? auth->dump() : "no reply");
    // SUBSCRIBE (type 5) gets no reply, so callers wait with awaitSubscriptions() before
    // publishing.
    client->send({5, topic});
    return client;
  }
  // Subscriptions are applied in arrival order; wait until the broker has this many.
  void awaitSubscriptions(size_t n) {
    // Polls at most 200 times at 5 ms, about one second, before asserting the final count.
    for (int i = 0; i < 200 && sandbox->wampStats().subscriptions.size() != n; ++i)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(sandbox->wampStats().subscriptions.size(), n);
  }
};

TEST_F(WampBrokerTest, HandshakeSelectsWampAndWelcomes) {
  WampClient client;
  // The trailing "/" checks that an explicit target path is accepted as well as the default one.
  ASSERT_TRUE(client.connect(sandbox->wsUrl() + "/"));
  EXPECT_EQ(client.handshakeStatus(), 101u);
  EXPECT_EQ(client.subprotocol(), "wamp");
  auto welcome = client.receiveJson();
  ASSERT_TRUE(welcome);
  ASSERT_EQ(welcome->size(), 4u);
  EXPECT_EQ((*welcome)[0], 0);
  EXPECT_TRUE((*welcome)[1].is_string());
  // WELCOME is [0, sessionId, protocolVersion, serverIdent]; the session id is expected to be 16
  // characters.
  EXPECT_EQ((*welcome)[1].get<std::string>().size(), 16u);
  EXPECT_EQ((*welcome)[2], 1);
  EXPECT_TRUE((*welcome)[3].is_string());
  EXPECT_TRUE(client.ping(2s));
}

TEST_F(WampBrokerTest, AnonymousCraGrantsPermissions) {
  WampClient client;
  ASSERT_TRUE(client.connect(sandbox->wsUrl()));
  ASSERT_TRUE(client.receiveJson());
  // CALL authreq with a null authKey and null extra; the anonymous challenge comes back as a null
  // result.
  client.send({2, "c1", kAuthReq, nullptr, nullptr});
  EXPECT_EQ(client.receiveJson(), json({3, "c1", nullptr}));
  // auth with a null signature completes the anonymous exchange.
  client.send({2, "c2", kAuth, nullptr});
  auto result = client.receiveJson();
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)[0], 3);
  EXPECT_EQ((*result)[1], "c2");
  EXPECT_TRUE((*result)[2]["pubsub"].is_array());
  // Anonymous permissions grant a pubsub list but no RPC endpoints.
  EXPECT_EQ((*result)[2]["rpc"], json::array());
  EXPECT_EQ(sandbox->wampStats().authenticated, 1u);
}

TEST_F(WampBrokerTest, CraRefusalsNameTheirError) {
  struct Case {
    const char* what;
    // Each case ends with the call "x", whose CALLERROR is checked.
    std::vector<json> calls;  // the last one is expected to fail
    const char* error;
  };
  const Case cases[] = {
      {"auth first", {{2, "x", kAuth, nullptr}}, "no-authentication-requested"},
      {"authreq twice",
       {{2, "a", kAuthReq, nullptr, nullptr}, {2, "x", kAuthReq, nullptr, nullptr}},
       "authentication-already-requested"},
      {"after success",
       {{2, "a", kAuthReq, nullptr, nullptr},
        {2, "b", kAuth, nullptr},
        {2, "x", kAuthReq, nullptr, nullptr}},
       "already-authenticated"},
      {"named key", {{2, "x", kAuthReq, "joe", nullptr}}, "no-such-authkey"},
      {"extra not an object", {{2, "x", kAuthReq, nullptr, 5}}, "invalid-argument"},
      {"signature given",
       {{2, "a", kAuthReq, nullptr, nullptr}, {2, "x", kAuth, "c2lnbmF0dXJl"}},
       "invalid-signature"},
      {"unknown procedure",
       {{2, "x", "http://example.com/rpc#nothing", 1, 2}},
       "NoSuchRPCEndpoint"},
      {"CURIE of an unknown procedure",
       {{1, "ex", "http://example.com/rpc#"}, {2, "x", "ex:nothing"}},
       "NoSuchRPCEndpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WampClient client;
    ASSERT_TRUE(client.connect(sandbox->wsUrl()));
    ASSERT_TRUE(client.receiveJson());
    // All calls but the last are replayed; only a CALL (type 2) gets an answer, so a PREFIX (type
    // 1) is sent without waiting.
    for (size_t i = 0; i + 1 < c.calls.size(); ++i) {
      client.send(c.calls[i]);
      if (c.calls[i][0] == 2) {
        EXPECT_EQ((*client.receiveJson())[0], 3);
      }
    }
    client.send(c.calls.back());
    auto reply = client.receiveJson();
    ASSERT_TRUE(reply);
    // CALLERROR is [4, callId, errorUri, description].
    ASSERT_EQ(reply->size(), 4u) << reply->dump();
    EXPECT_EQ((*reply)[0], 4);
    EXPECT_EQ((*reply)[1], "x");
    EXPECT_EQ((*reply)[2], std::string(kErrors) + c.error);
    EXPECT_TRUE((*reply)[3].is_string());
    // A refused call leaves the connection open.
    EXPECT_FALSE(client.closed());
  }
}

TEST_F(WampBrokerTest, NewJobReachesTheSubscriberAsAnEvent) {
  auto client = subscriber(sandbox->topic());
  awaitSubscriptions(1);
  // Adding a job makes the broker push an EVENT to the job topic without any client publishing.
  std::string id = sandbox->addJob("%PDF-1.4");
  auto event = client->receiveJson();
  ASSERT_TRUE(event);
  ASSERT_EQ(event->size(), 3u);
  // EVENT is [8, topic, payload], and the payload carries the new job's id.
  EXPECT_EQ((*event)[0], 8);
  EXPECT_EQ((*event)[1], sandbox->topic());
  EXPECT_EQ((*event)[2]["id"], id);
  // With one subscriber publish() is expected to report 1, and that subscriber gets a second event
  // on the topic.
  EXPECT_EQ(sandbox->publish(), 1u);
  EXPECT_EQ((*client->receiveJson())[1], sandbox->topic());
}

TEST_F(WampBrokerTest, SubscriptionThroughACurieMatchesTheFullTopic) {
  WampClient client;
  ASSERT_TRUE(client.connect(sandbox->wsUrl()));
  // PREFIX is sent before the WELCOME is read; the WELCOME stays queued, so
  // welcomeAndAuthenticate() still reads it first.
  client.send({1, "jobs", "http://sandbox.quonserver/jobs#"});
  ASSERT_TRUE(client.welcomeAndAuthenticate());
  // The CURIE expands to the prefix URI plus "sandbox-push-token", which must equal
  // sandbox->topic() for the event to arrive.
  client.send({5, "jobs:sandbox-push-token"});
  awaitSubscriptions(1);
  sandbox->addJob("%PDF");
  auto event = client.receiveJson();
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)[1], sandbox->topic());
}

TEST_F(WampBrokerTest, SubscribeBeforeAuthenticationIsIgnored) {
  WampClient client;
  ASSERT_TRUE(client.connect(sandbox->wsUrl()));
  ASSERT_TRUE(client.receiveJson());
  // SUBSCRIBE before authentication; the broker handles a connection's messages in order, so the
  // CALL reply below proves the SUBSCRIBE was already seen.
  client.send({5, sandbox->topic()});
  client.send({2, "a", kAuthReq, nullptr, nullptr});
  ASSERT_TRUE(client.receiveJson());  // processed after the SUBSCRIBE
  EXPECT_EQ(sandbox->wampStats().subscriptions.size(), 0u);
  EXPECT_EQ(sandbox->publish(), 0u);
}

TEST_F(WampBrokerTest, PublishReachesOtherSubscribersAndHonoursExcludeMe) {
  const std::string topic = "http://example.com/chat#room";
  auto a = subscriber(topic);
  auto b = subscriber(topic);
  awaitSubscriptions(2);
  // PUBLISH is type 7; without an excludeMe element the publisher gets no copy of its own event.
  a->send({7, topic, {{"n", 1}}});  // no excludeMe: the publisher is left out
  EXPECT_EQ(b->receiveJson(), json({8, topic, {{"n", 1}}}));
  // An explicit false includes the publisher among the receivers.
  a->send({7, topic, {{"n", 2}}, false});
  EXPECT_EQ(a->receiveJson(), json({8, topic, {{"n", 2}}}));
  EXPECT_EQ(b->receiveJson(), json({8, topic, {{"n", 2}}}));
  // UNSUBSCRIBE is type 6.
  b->send({6, topic});
  awaitSubscriptions(1);  // the two connections are served in any order
  // A null excludeMe behaves like an omitted one, so n=3 reaches nobody.
  a->send({7, topic, {{"n", 3}}, nullptr});
  a->send({7, topic, {{"n", 4}}, false});
  EXPECT_EQ(a->receiveJson(), json({8, topic, {{"n", 4}}}));  // n=3 excluded a, b unsubscribed
  // b must get nothing after unsubscribing.
  EXPECT_FALSE(b->receive(200ms));
}

TEST_F(WampBrokerTest, ProtocolViolationsCloseTheConnection) {
  struct Case {
    const char* what;
    std::string message;
    bool binary;
  };
  // Each message breaks the protocol differently: it is unparsable, not an array, lacks or
  // mistypes the type, uses a type only the server sends, lacks a required field, or arrives in a
  // binary frame.
  const Case cases[] = {{"not JSON", "hello", false},
                        {"not an array", R"({"type":5})", false},
                        {"empty array", "[]", false},
                        {"type as text", R"(["5","http://t"])", false},
                        {"server-only type", R"([8,"http://t",1])", false},
                        {"SUBSCRIBE without topic", "[5]", false},
                        {"binary frame", "[5,\"http://t\"]", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WampClient client;
    ASSERT_TRUE(client.connect(sandbox->wsUrl()));
    ASSERT_TRUE(client.receiveJson());
    if (c.binary)
      client.sendBinary(c.message);
    else
      client.sendText(c.message);
    EXPECT_TRUE(client.waitClosed());
    // 1002 is the WebSocket protocol-error close code.
    EXPECT_EQ(client.closeCode(), 1002u);
  }
  // Once every violating connection has been closed, the broker is expected to count no sessions.
  EXPECT_EQ(sandbox->wampStats().sessions, 0u);
}

TEST_F(WampBrokerTest, SecureBrokerWorksWithTheSandboxCa) {
  // The client loads the sandbox CA and verifies the server certificate against it.
  WampClient client(sandbox->caFile().string());
  ASSERT_TRUE(client.connect(sandbox->wssUrl()));
  auto auth = client.welcomeAndAuthenticate();
  ASSERT_TRUE(auth);
  EXPECT_EQ((*auth)[0], 3);
  client.send({5, sandbox->topic()});
  awaitSubscriptions(1);
  sandbox->addJob("%PDF");
  EXPECT_EQ((*client.receiveJson())[0], 8);

  // A CA that did not sign the server certificate must not be accepted.
  auto strangerCa = sandbox->caFile().parent_path() / "stranger-ca.pem";
  // Writes a freshly generated, unrelated CA next to the sandbox CA.
  std::ofstream(strangerCa) << makeCertificateAuthority("stranger").certificatePem;
  WampClient stranger(strangerCa.string());
  // The TLS handshake must fail verification, so connect() returns false.
  EXPECT_FALSE(stranger.connect(sandbox->wssUrl()));
}

}  // namespace
}  // namespace quonserver::sandbox::testing
