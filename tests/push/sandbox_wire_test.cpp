// SPDX-License-Identifier: Apache-2.0
// The push channel against the bundled back-end's broker (another implementation of
// the server side), and over TLS against certificates made here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "tests/push/push_fixture.h"
#include "tests/support/script_server.h"
#include "tests/support/temp_dir.h"
#include "tools/sandbox/certificates.h"
#include "tools/sandbox/sandbox.h"

namespace quonserver {
namespace {

namespace fs = std::filesystem;
using testing::ScriptServer;

// Shared base of both fixtures below: it stops the channel on tear-down and gives each test its
// own scratch directory for the files it hands to the client.
class ChannelTest : public testing::PushTest {
 protected:
  // Before the servers of the derived fixtures go.
  void TearDown() override { stopChannel(); }
  // Writes `text` under the test's scratch directory and returns the full path, which the TLS
  // tests then store in state.cacertPath.
  std::filesystem::path writeFile(const std::string& name, const std::string& text) {
    return scratch_.write(name, text);
  }

  // The directory lives as long as the fixture, so a bundle written during a test is still on disk
  // when the client loads it at connect time.
  testing::TempDir scratch_;
};

// Runs the bundled back-end's broker for each test and takes its topic, so the channel subscribes
// to the same topic the sandbox publishes jobs on.
class SandboxBrokerTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    // The base SetUp runs first, so the sandbox starts on top of a fresh module state.
    sandbox_.start();
    state.topic = sandbox_.topic();
  }
  // Polls the broker's stats until it holds exactly `sessions` subscriptions, each on state.topic;
  // it returns false if waitUntil's limit passes first.
  bool subscribed(std::size_t sessions = 1) {
    return ScriptServer::waitUntil([&] {
      auto s = sandbox_.wampStats();
      return s.subscriptions.size() == sessions &&
             std::all_of(s.subscriptions.begin(), s.subscriptions.end(),
                         [&](const auto& t) { return t == state.topic; });
    });
  }
  sandbox::Sandbox sandbox_;
};

TEST_F(SandboxBrokerTest, AuthenticatesSubscribesAndWakesOnPublishedJobs) {
  connect(sandbox_.wsUrl());
  ASSERT_TRUE(subscribed());
  EXPECT_EQ(sandbox_.wampStats().authenticated, 1u);
  EXPECT_EQ(count("Session opened"), 1u);
  EXPECT_EQ(count("Authenticated"), 1u);
  // Read through onReactor so the value is taken on the reactor thread, in order with the
  // channel's own updates to it.
  EXPECT_EQ(onReactor([this] { return state.retryDelay.load(); }), 5);
  // The new session has already woken the worker once; the job's event is what comes next.
  sandbox_.addJob("%PDF-1.4 test");
  ASSERT_TRUE(ScriptServer::waitUntil([this] { return count("Event received") == 1; }));
  EXPECT_TRUE(state.quonEvent.isSet());
}

// After the loss the delay reads 10; advancing the manual clock by exactly that much lets the
// reconnect fall due, and the new session sets the delay back to 5.
TEST_F(SandboxBrokerTest, ReconnectsAfterTheBrokerDropsTheConnection) {
  connect(sandbox_.wsUrl());
  ASSERT_TRUE(subscribed());
  sandbox_.dropWebsockets();
  EXPECT_NE(waitRecord("clientConnectionLost "), "");
  EXPECT_EQ(onReactor([this] { return state.retryDelay.load(); }), 10);
  advance(10);
  ASSERT_TRUE(ScriptServer::waitUntil([&] { return sandbox_.wampStats().authenticated == 2; }));
  ASSERT_TRUE(subscribed());
  EXPECT_EQ(count("Session opened"), 2u);
  EXPECT_EQ(onReactor([this] { return state.retryDelay.load(); }), 5);
  // The broker is expected to report one delivery, to the single session that subscribed again.
  EXPECT_EQ(sandbox_.publish(), 1u);
  ASSERT_TRUE(ScriptServer::waitUntil([this] { return state.quonEvent.isSet(); }));
}

// With the refuseCra fault the broker's authenticated count stays 0, yet the client still logs
// "Authenticated", keeps a delay of 5 and goes on to subscribe.
TEST_F(SandboxBrokerTest, ARefusedAuthenticationStillSubscribes) {
  sandbox::Faults faults;
  faults.refuseCra = true;
  sandbox_.setFaults(faults);
  connect(sandbox_.wsUrl());
  ASSERT_TRUE(ScriptServer::waitUntil([&] { return count("Authenticated") == 1; }));
  EXPECT_EQ(onReactor([this] { return state.retryDelay.load(); }), 5);
  EXPECT_EQ(sandbox_.wampStats().authenticated, 0u);
}

// Each case sets one broker fault and expects the channel to drop the connection with a reason
// containing that case's text.
TEST_F(SandboxBrokerTest, RefusesABrokerWithoutTheSubprotocolAndBinaryOrMalformedEvents) {
  struct Case {
    const char* name;
    std::function<void(sandbox::Faults&)> set;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"no subprotocol", [](auto& f) { f.omitSubprotocol = true; }, "does not speak WAMP"},
      {"binary", [](auto& f) { f.binaryEvents = true; }, "protocol violation: binary message"},
      {"malformed", [](auto& f) { f.malformedEvents = true; }, "protocol violation: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stopping the channel and clearing the log first means count and waitRecord only see what
    // this case produced.
    stopChannel();
    logs_->clear();
    sandbox::Faults faults;
    c.set(faults);
    sandbox_.setFaults(faults);
    connect(sandbox_.wsUrl());
    // Without the subprotocol the connection ends at the handshake, so there is no session,
    // subscription or wake-up to wait for.
    if (!faults.omitSubprotocol) {
      ASSERT_TRUE(ScriptServer::waitUntil([&] { return count("Authenticated") == 1; }));
      ASSERT_TRUE(
          ScriptServer::waitUntil([&] { return sandbox_.wampStats().subscriptions.size() == 1; }));
      // The new session's own wake-up; what follows is about the bad event only.
      ASSERT_TRUE(ScriptServer::waitUntil([this] { return state.quonEvent.isSet(); }));
      // Clearing the event here makes the final EXPECT_FALSE depend only on the faulty published
      // event.
      state.quonEvent.clear();
      sandbox_.publish();
    }
    auto record = waitRecord("clientConnectionLost ");
    EXPECT_NE(record.find(c.reason), std::string::npos) << record;
    // A refused event must neither be logged as received nor wake the worker.
    EXPECT_EQ(count("Event received"), 0u);
    EXPECT_FALSE(state.quonEvent.isSet());
  }
}

class TlsTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    state.topic = "http://example.test/jobs#t";
    ca_ = sandbox::makeCertificateAuthority("push test CA");
    auto leaf = sandbox::makeServerCertificate(ca_, {}, {"127.0.0.1"});
    ScriptServer::Options options;
    options.tls = testing::ServerTls{leaf.certificatePem, leaf.privateKeyPem};
    server_.emplace(options);
  }
  // The base TearDown stops the channel before the server is reset, so the client never sees the
  // server vanish under a live connection.
  void TearDown() override {
    ChannelTest::TearDown();
    server_.reset();
  }
  sandbox::CertificateAndKey ca_;
  // Held in an optional so it can be built in SetUp once the certificates exist, and destroyed
  // explicitly after the channel has stopped.
  std::optional<ScriptServer> server_;
};

// With the issuing CA written to a file as the bundle, verification passes and the session
// authenticates.
TEST_F(TlsTest, TheRightCaPasses) {
  state.cacertPath = writeFile("cacert.pem", ca_.certificatePem).string();
  connect(server_->url());
  ASSERT_TRUE(ScriptServer::waitUntil([&] { return count("Authenticated") == 1; }));
}

TEST_F(TlsTest, AnotherCaOrAnotherHostNameFails) {
  struct Case {
    const char* name;
    std::string caPem;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"other CA", sandbox::makeCertificateAuthority("someone else").certificatePem, "127.0.0.1"},
      {"no bundle", "", "127.0.0.1"},
      {"host not in the certificate", ca_.certificatePem, "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stopChannel();
    logs_->clear();
    // The no-bundle case points at a path under the temp directory that no test writes.
    state.cacertPath = c.caPem.empty()
                           ? (fs::temp_directory_path() / "push-test-no-such-file").string()
                           : writeFile("ca.pem", c.caPem).string();
    // The "localhost" case fails because the leaf names only 127.0.0.1.
    connect(server_->url(c.host));
    auto record = waitRecord("clientConnectionLost ");
    EXPECT_NE(record.find("TLS handshake with"), std::string::npos) << record;
    EXPECT_NE(record.find("certificate verify failed"), std::string::npos) << record;
    EXPECT_EQ(count("Session opened"), 0u);
    // The server counts a handshake only after the WebSocket accept completes, so 0 shows the
    // failure came during TLS, before the upgrade.
    EXPECT_EQ(server_->stats().handshakes, 0u);
  }
}

// A file that is not PEM fails before any connection is made, so it shows up as
// clientConnectionFailed and the reason names the bundle's path.
TEST_F(TlsTest, AnUnreadableBundleIsNamedInTheReason) {
  state.cacertPath = writeFile("broken.pem", "not a certificate").string();
  connect(server_->url());
  auto record = waitRecord("clientConnectionFailed: ");
  EXPECT_NE(record.find("cannot load the CA bundle " + state.cacertPath), std::string::npos)
      << record;
}

}  // namespace
}  // namespace quonserver
