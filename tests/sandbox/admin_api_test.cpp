// SPDX-License-Identifier: Apache-2.0
// The admin port over real HTTP: jobs in, status histories and the request log out,
// fault switches set from JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/sandbox/sandbox_fixture.h"
#include "tools/sandbox/admin_api.h"
#include "tools/sandbox/fault_switches.h"

namespace quonserver::sandbox::testing {
namespace {

using nlohmann::json;

// admin() prefixes a path with the sandbox's admin URL. Requests built with url() go to the
// service endpoints instead.
class AdminApiTest : public SandboxTest {
 protected:
  std::string admin(const std::string& path) const { return sandbox->adminUrl() + path; }
};

TEST_F(AdminApiTest, AddsJobsAndReportsTheirHistory) {
  HttpResult added = http->post(admin("/jobs"), "%PDF-1.4 admin", "application/pdf");
  ASSERT_EQ(added.status, 200) << added.body;
  std::string id = json::parse(added.body)["id"];

  std::string token = http->accessToken(*sandbox);
  // The "+" in the query is decoded to a space, which is why the history below records
  // "Downloading QUON".
  ASSERT_EQ(http->get(url("/updjob?id=" + id + "&status=Downloading+QUON"), token).status, 200);
  EXPECT_EQ(http->get(url("/documents/" + id), token).body, "%PDF-1.4 admin");

  json jobs = json::parse(http->get(admin("/jobs")).body);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["id"], id);
  // "%PDF-1.4 admin" is 8 + 1 + 5 = 14 bytes.
  EXPECT_EQ(jobs[0]["size"], 14);
  // The job is still pending because no "Done" status has been sent.
  EXPECT_EQ(jobs[0]["pending"], true);
  EXPECT_EQ(jobs[0]["history"][0]["status"], "Downloading QUON");
  // History times come from the fixture's simulated wall clock, formatted with isoTime.
  EXPECT_EQ(jobs[0]["history"][0]["time"], isoTime(clock.wallNow()));

  json requests = json::parse(http->get(admin("/requests")).body);
  ASSERT_EQ(requests.size(), 3u);  // grant, status update, download
  EXPECT_EQ(requests[1]["path"], "/updjob");
  // The query is logged as received, still in its "+"-encoded form.
  EXPECT_EQ(requests[1]["query"], "id=" + id + "&status=Downloading+QUON");
  EXPECT_EQ(requests[1]["bearer"], true);
}

TEST_F(AdminApiTest, FaultsArePatchedAndBadPatchesNamed) {
  HttpResult set =
      http->post(admin("/faults"), R"({"stall": true, "replyDelayMs": 250})", "application/json");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_TRUE(sandbox->faults().stall);
  EXPECT_EQ(sandbox->faults().replyDelay, std::chrono::milliseconds(250));
  http->post(admin("/faults"), R"({"stall": false})", "application/json");
  EXPECT_FALSE(sandbox->faults().stall);
  EXPECT_EQ(sandbox->faults().replyDelay, std::chrono::milliseconds(250));  // left as it was

  struct Case {
    const char* body;
    const char* mentions;
  };
  // Each refused body, paired with the text its 400 reply must contain: a misspelled key, a wrong
  // type, a rate above 1, a negative delay, a JSON array instead of an object, and text that is
  // not JSON.
  const Case bad[] = {{R"({"stal": true})", "stal"},
                      {R"({"stall": 1})", "stall"},
                      {R"({"unavailableRate": 2})", "unavailableRate"},
                      {R"({"replyDelayMs": -5})", "replyDelayMs"},
                      {R"([1, 2])", "object"},
                      {"not json", "JSON"}};
  for (const auto& c : bad) {
    HttpResult r = http->post(admin("/faults"), c.body, "application/json");
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_NE(r.body.find(c.mentions), std::string::npos) << r.body;
  }
  // GET /faults returns the same JSON as toJson of the live switches.
  EXPECT_EQ(toJson(sandbox->faults()), json::parse(http->get(admin("/faults")).body));
}

TEST_F(AdminApiTest, FaultJsonRoundTripsEverySwitch) {
  Faults all;
  all.unavailableRate = 0.25;
  all.unauthorizedCount = 3;
  all.unauthorizedRate = 0.5;
  all.tokenStatus = 500;
  all.replyDelay = std::chrono::milliseconds(7);
  all.dropInterval = std::chrono::milliseconds(9000);
  all.stall = all.stallDocuments = all.resetMidDocument = all.emptyDocuments = true;
  all.invalidJobList = true;
  all.headerTrickle = std::chrono::milliseconds(1000);
  all.bodyTrickle = std::chrono::milliseconds(50);
  // 300 * 1024 = 307200 bytes.
  all.oversizedHeaderBytes = 300 * 1024;
  // 64 << 20 = 67108864 bytes.
  all.gzipBombBytes = 64 << 20;
  all.refuseWebsocket = all.omitSubprotocol = all.noWelcome = all.ignoreCra = all.refuseCra = true;
  all.silent = all.malformedEvents = all.binaryEvents = true;
  json encoded = toJson(all);
  // Every switch is set away from its default, and each one encodes as its own key: 23 in all.
  EXPECT_EQ(encoded.size(), 23u);
  // Applying the encoded JSON to default Faults and encoding the result again gives identical
  // JSON, so every key reads back.
  EXPECT_EQ(toJson(applyJson(Faults{}, encoded)), encoded);
}

TEST_F(AdminApiTest, UnknownRoutesAndMethods) {
  EXPECT_EQ(http->get(admin("/nothing")).status, 404);
  // /publish exists but answers only POST, so a GET gets 405 rather than 404.
  EXPECT_EQ(http->get(admin("/publish")).status, 405);
  HttpResult published = http->post(admin("/publish"), "", "text/plain");
  EXPECT_EQ(published.status, 200);
  // No websocket client connects in this test, so the publish reaches nobody.
  EXPECT_EQ(json::parse(published.body)["delivered"], 0);
  json status = json::parse(http->get(admin("/status")).body);
  EXPECT_EQ(status["serverUrl"], sandbox->serverUrl());
  EXPECT_EQ(status["topic"], sandbox->topic());
}

}  // namespace
}  // namespace quonserver::sandbox::testing
