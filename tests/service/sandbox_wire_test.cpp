// SPDX-License-Identifier: Apache-2.0
// The client against the bundled back-end, the way start-up and the worker use it: the two
// start-up calls, a job's list entry, progress reports and the document download.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "quonserver/service/beast_transport.h"
#include "quonserver/service/service_errors.h"
#include "quonserver/service/service_requester.h"
#include "quonserver/state/module_state.h"
#include "quonserver/time/simulated_time.h"
#include "quonserver/time/system_time.h"
#include "tools/sandbox/sandbox.h"

namespace quonserver::service {
namespace {

using ::testing::Contains;

class SandboxWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    sandbox.start();
    state.cacertPath = sandbox.caFile().string();
    const auto& o = sandbox.options();
    requester = std::make_unique<ServiceRequester>(
        state, sandbox.serverUrl() + "/auth", o.clientId, o.clientSecret, o.refreshToken,
        std::make_unique<BeastTransport>(systemTime), serviceTime);
    serviceTime.skipAhead({.onPause = [this](time::Seconds pause) { pauses.push_back(pause); }});
  }

  int tokenRequests() const {
    int n = 0;
    for (const auto& r : sandbox.requests()) n += r.method == "POST" && r.path == "/auth";
    return n;
  }

  ModuleState state;
  sandbox::Sandbox sandbox;
  // Libcurl's deadlines and the token's expiry on real time; pauses recorded and skipped.
  time::SystemTime systemTime;
  time::SimulatedTime serviceTime{systemTime.wallNow()};
  std::vector<time::Seconds> pauses;
  std::unique_ptr<ServiceRequester> requester;
};

TEST_F(SandboxWireTest, StartUpCallsAndOneJob) {
  Reply system = requester->get("/describeSystem");
  EXPECT_EQ(system.json()["websocketUrl"], sandbox.websocketUrl());
  EXPECT_EQ(system.json()["websocketTopicPrefix"], sandbox.options().topicPrefix);
  Reply push = requester->get("/getQuonToken");
  EXPECT_EQ(push.json()["token"], sandbox.options().pushToken);

  std::string document = "%PDF-1.4\n";
  for (int i = 0; i < 100000; ++i) document += static_cast<char>(i * 7919 % 256);
  const std::string id = sandbox.addJob(document);
  Reply jobs = requester->get("/quonJobList", 100);
  ASSERT_TRUE(jobs.isJson());
  ASSERT_EQ(jobs.length(), 1u);
  EXPECT_EQ(jobs.json()[0]["id"], id);

  Params report{{"id", id}, {"status", "Downloading QUON"}};
  requester->get("/updjob", report);
  Reply pdf = requester->get(jobs.json()[0]["href"].get<std::string>(), 100);
  ASSERT_TRUE(pdf.isBytes());
  EXPECT_TRUE(pdf.bytes() == document);

  auto history = sandbox.jobs().at(0).history;
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].status, "Downloading QUON");
  EXPECT_EQ(tokenRequests(), 1);  // one token for the whole run
  for (const auto& r : sandbox.requests()) {
    if (r.method == "GET") {
      EXPECT_TRUE(r.bearer) << r.path;
      EXPECT_THAT(r.query, ::testing::HasSubstr("output=json")) << r.path;
    }
  }
  EXPECT_TRUE(pauses.empty());
}

TEST_F(SandboxWireTest, RejectedTokenIsReplacedAtOnce) {
  requester->get("/describeSystem");
  sandbox::Faults faults;
  faults.unauthorizedCount = 1;
  sandbox.setFaults(faults);
  sandbox.clearRequests();
  Reply reply = requester->get("/getQuonToken");
  EXPECT_EQ(reply.json()["id"], sandbox.options().userId);
  std::vector<std::string> seen;
  for (const auto& r : sandbox.requests())
    seen.push_back(r.method + " " + r.path + " " + std::to_string(r.status));
  EXPECT_THAT(seen, ::testing::ElementsAre("GET /getQuonToken 401", "POST /auth 200",
                                           "GET /getQuonToken 200"));
  EXPECT_TRUE(pauses.empty());
}

TEST_F(SandboxWireTest, RefusingTokenEndpointIsRetriedWithPauses) {
  // The token endpoint answers 503 until the second pause; the client keeps asking.
  sandbox::Faults faults;
  faults.tokenStatus = 503;
  sandbox.setFaults(faults);
  serviceTime.skipAhead({.onPause = [this](time::Seconds pause) {
    pauses.push_back(pause);
    if (pauses.size() == 2) sandbox.setFaults({});
  }});
  const auto& o = sandbox.options();
  ServiceRequester r(state, sandbox.serverUrl() + "/auth", o.clientId, o.clientSecret,
                     o.refreshToken, std::make_unique<BeastTransport>(systemTime), serviceTime);
  EXPECT_FALSE(r.getAccessToken().empty());
  EXPECT_EQ(pauses, (std::vector<time::Seconds>{time::Seconds(10), time::Seconds(10)}));
  EXPECT_EQ(tokenRequests(), 3);
}

}  // namespace
}  // namespace quonserver::service
