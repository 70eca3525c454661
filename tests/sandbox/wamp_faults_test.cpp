// SPDX-License-Identifier: Apache-2.0
// Each broker fault switch over a real WebSocket connection.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "tests/sandbox/sandbox_fixture.h"
#include "tests/sandbox/wamp_client.h"

namespace quonserver::sandbox::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class WampFaultsTest : public SandboxTest {
 protected:
  // Starts from default-constructed Faults each time, so every call replaces all switches: setting
  // refuseCra after ignoreCra turns ignoreCra off.
  void setFault(const std::function<void(Faults&)>& change) {
    Faults f;
    change(f);
    sandbox->setFaults(f);
  }
  // Authenticated and subscribed to the job topic.
  void subscribe(WampClient& client) {
    // A failed ASSERT here returns only from this helper; the test continues.
    ASSERT_TRUE(client.connect(sandbox->wsUrl()));
    auto auth = client.welcomeAndAuthenticate();
    ASSERT_TRUE(auth && (*auth)[0] == 3);
    client.send({5, sandbox->topic()});
    // Waits at most about one second for the subscription and asserts nothing if it never appears.
    for (int i = 0; i < 200 && sandbox->wampStats().subscriptions.empty(); ++i)
      std::this_thread::sleep_for(5ms);
  }
};

TEST_F(WampFaultsTest, HandshakeFaults) {
  struct Case {
    const char* name;
    std::function<void(Faults&)> set;
    std::function<void(WampClient&, bool connected)> check;
  };
  const Case cases[] = {
      {"refuseWebsocket", [](Faults& f) { f.refuseWebsocket = true; },
       [](WampClient& c, bool connected) {
         EXPECT_FALSE(connected);
         // The refused handshake's 403 reply is still recorded and readable.
         EXPECT_EQ(c.handshakeStatus(), 403u);
       }},
      {"omitSubprotocol", [](Faults& f) { f.omitSubprotocol = true; },
       [](WampClient& c, bool connected) {
         EXPECT_TRUE(connected);
         EXPECT_EQ(c.subprotocol(), "");
         // Without the subprotocol header the broker still sends a WELCOME.
         EXPECT_EQ((*c.receiveJson())[0], 0);  // the session itself still works
       }},
      {"noWelcome", [](Faults& f) { f.noWelcome = true; },
       [](WampClient& c, bool connected) {
         EXPECT_TRUE(connected);
         // No WELCOME arrives, yet the connection stays open.
         EXPECT_FALSE(c.receive(300ms));
         EXPECT_FALSE(c.closed());
       }},
      {"silent at connect", [](Faults& f) { f.silent = true; },
       [](WampClient&, bool connected) { EXPECT_FALSE(connected); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setFault(c.set);
    WampClient client;
    // A 1 s deadline instead of the default 5 s keeps the silent case short.
    bool connected = client.connect(sandbox->wsUrl(), true, 1s);
    c.check(client, connected);
    // Faults are cleared before the next case.
    sandbox->setFaults({});
  }
}

TEST_F(WampFaultsTest, CraFaults) {
  setFault([](Faults& f) { f.ignoreCra = true; });
  {
    WampClient client;
    ASSERT_TRUE(client.connect(sandbox->wsUrl()));
    ASSERT_TRUE(client.receiveJson());
    client.send({2, "a", "http://api.wamp.ws/procedure#authreq", nullptr, nullptr});
    // authreq goes unanswered under ignoreCra.
    EXPECT_FALSE(client.receive(300ms));
    client.send({2, "b", "http://example.com/other"});  // other calls are still answered
    // A call to an unknown procedure still gets a CALLERROR (type 4).
    EXPECT_EQ((*client.receiveJson())[0], 4);
  }
  setFault([](Faults& f) { f.refuseCra = true; });
  {
    WampClient client;
    ASSERT_TRUE(client.connect(sandbox->wsUrl()));
    auto reply = client.welcomeAndAuthenticate();
    ASSERT_TRUE(reply);
    // The id is "authreq-0" because this is the client's first call.
    EXPECT_EQ(*reply, json({4, "authreq-0", "http://api.wamp.ws/error#anonymous-auth-forbidden",
                            "authentication as anonymous forbidden"}));
  }
}

TEST_F(WampFaultsTest, EventFaults) {
  WampClient client;
  subscribe(client);
  setFault([](Faults& f) { f.malformedEvents = true; });
  sandbox->addJob("%PDF");
  auto malformed = client.receive();
  ASSERT_TRUE(malformed);
  auto parsed = json::parse(malformed->payload, nullptr, false);
  // Whatever the payload is, it must not be a well-formed three-element EVENT.
  EXPECT_FALSE(parsed.is_array() && parsed.size() == 3 && parsed[0] == 8) << malformed->payload;

  setFault([](Faults& f) { f.binaryEvents = true; });
  // With binaryEvents set, the republished event must come as a binary frame.
  EXPECT_EQ(sandbox->publish(), 1u);
  auto binary = client.receive();
  ASSERT_TRUE(binary);
  EXPECT_FALSE(binary->text);
}

TEST_F(WampFaultsTest, SilentConnectionStopsAnsweringButStaysOpen) {
  WampClient client;
  subscribe(client);
  ASSERT_TRUE(client.ping(2s));
  setFault([](Faults& f) { f.silent = true; });
  // The switch reaches open connections on the I/O thread: wait until this one has gone quiet.
  for (int i = 0; i < 400 && sandbox->wampStats().sessions != 0; ++i)
    std::this_thread::sleep_for(5ms);
  // Jobs can still be added while the broker is silent.
  EXPECT_EQ(sandbox->addJob("%PDF").empty(), false);
  // The pong is not answered while the connection remains open.
  EXPECT_FALSE(client.ping(500ms));
  EXPECT_FALSE(client.receive(100ms));
  EXPECT_FALSE(client.closed());
  EXPECT_EQ(sandbox->wampStats().sessions, 0u);
}

TEST_F(WampFaultsTest, DropsConnectionsWithoutACloseFrame) {
  WampClient first;
  subscribe(first);
  // The connection is dropped without a close frame, so the read fails with an error other than a
  // clean close and closeCode stays 0.
  sandbox->dropWebsockets();
  EXPECT_TRUE(first.waitClosed());
  EXPECT_EQ(first.closeCode(), 0u);

  // With dropInterval set, connections keep being dropped every 100 ms.
  setFault([](Faults& f) { f.dropInterval = 100ms; });
  for (int round = 0; round < 2; ++round) {  // it keeps dropping, not just once
    WampClient client;
    ASSERT_TRUE(client.connect(sandbox->wsUrl()));
    // Each new connection must be dropped within 2 s.
    EXPECT_TRUE(client.waitClosed(2s)) << "round " << round;
  }
  // Clearing the faults stops the drops.
  sandbox->setFaults({});
  WampClient last;
  ASSERT_TRUE(last.connect(sandbox->wsUrl()));
  EXPECT_TRUE(last.receiveJson());
  // The last connection must stay open for 300 ms.
  EXPECT_FALSE(last.waitClosed(300ms));
}

}  // namespace
}  // namespace quonserver::sandbox::testing
