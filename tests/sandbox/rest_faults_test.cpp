// SPDX-License-Identifier: Apache-2.0
// Each REST fault switch over real HTTPS: what the client sees while it is on, and that the
// service is back to normal once it is off again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "tests/sandbox/sandbox_fixture.h"

namespace quonserver::sandbox::testing {
namespace {

using nlohmann::json;

// Every test starts with an access token and one job already added.
class RestFaultsTest : public SandboxTest {
 public:
  RestFaultsTest() {
    token = http->accessToken(*sandbox);
    jobId = sandbox->addJob(document);
  }
  // 9 + 200000 = 200009 bytes, large enough that a reset part-way through leaves a partial body.
  std::string document = "%PDF-1.4\n" + std::string(200000, 'q');
  std::string token, jobId;
};

TEST_F(RestFaultsTest, EachSwitchChangesWhatTheClientSees) {
  struct Case {
    const char* name;
    std::function<void(Faults&)> set;
    std::function<void(RestFaultsTest&)> check;
  };
  // Each case has a name for the trace, a setter for its switches and a check of what a client
  // sees while they are on.
  const Case cases[] = {
      {"unavailableRate=1", [](Faults& f) { f.unavailableRate = 1; },
       [](RestFaultsTest& t) {
         EXPECT_EQ(t.http->get(t.url("/describeSystem"), t.token).status, 503);
         EXPECT_EQ(t.http->get(t.url("/quonJobList"), t.token).status, 503);
       }},
      {"unauthorizedCount=2", [](Faults& f) { f.unauthorizedCount = 2; },
       [](RestFaultsTest& t) {
         EXPECT_EQ(t.http->get(t.url("/quonJobList"), t.token).status, 401);
         EXPECT_EQ(t.http->get(t.url("/quonJobList"), t.token).status, 401);
         EXPECT_EQ(t.http->get(t.url("/quonJobList"), t.token).status, 200);
         // The counter goes down by one per refusal, so after two 401s it is back at 0 and
         // requests pass again.
         EXPECT_EQ(t.sandbox->faults().unauthorizedCount, 0u);
       }},
      {"unauthorizedRate=1", [](Faults& f) { f.unauthorizedRate = 1; },
       [](RestFaultsTest& t) {
         EXPECT_EQ(t.http->get(t.url("/getQuonToken"), t.token).status, 401);
         // Only bearer-protected resources are refused; the /auth grant still succeeds.
         EXPECT_FALSE(t.http->accessToken(*t.sandbox).empty());  // the grant is unaffected
       }},
      {"tokenStatus=503", [](Faults& f) { f.tokenStatus = 503; },
       [](RestFaultsTest& t) {
         EXPECT_TRUE(t.http->accessToken(*t.sandbox).empty());
         // The sandbox's request log records the 503 it sent for the grant.
         EXPECT_EQ(t.sandbox->requests().back().status, 503u);
         // The token obtained before the switch still works on resources.
         EXPECT_EQ(t.http->get(t.url("/getQuonToken"), t.token).status, 200);
       }},
      {"replyDelay", [](Faults& f) { f.replyDelay = std::chrono::milliseconds(300); },
       [](RestFaultsTest& t) {
         auto start = std::chrono::steady_clock::now();
         EXPECT_EQ(t.http->get(t.url("/getQuonToken"), t.token).status, 200);
         EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
       }},
      {"stall", [](Faults& f) { f.stall = true; },
       [](RestFaultsTest& t) {
         // A 300 ms client timeout turns the stall into CURLE_OPERATION_TIMEDOUT instead of
         // waiting out the default 5 s.
         HttpResult r = t.http->get(t.url("/getQuonToken"), t.token, 300);
         EXPECT_EQ(r.error, CURLE_OPERATION_TIMEDOUT);
         EXPECT_EQ(r.status, 0);
         EXPECT_EQ(t.sandbox->requests().back().status, 0u);  // logged as never answered
       }},
      {"stallDocuments", [](Faults& f) { f.stallDocuments = true; },
       [](RestFaultsTest& t) {
         HttpResult r = t.http->get(t.url("/documents/" + t.jobId), t.token, 300);
         EXPECT_EQ(r.error, CURLE_OPERATION_TIMEDOUT);
         EXPECT_EQ(t.sandbox->requests().back().status, 0u);
         EXPECT_EQ(t.http->get(t.url("/quonJobList"), t.token).status, 200);  // only documents
       }},
      {"resetMidDocument", [](Faults& f) { f.resetMidDocument = true; },
       [](RestFaultsTest& t) {
         HttpResult r = t.http->get(t.url("/documents/" + t.jobId), t.token);
         EXPECT_NE(r.error, CURLE_OK);
         // Part of the document arrives before the reset, but not all of it.
         EXPECT_GT(r.body.size(), 0u);
         EXPECT_LT(r.body.size(), t.document.size());
       }},
      {"emptyDocuments", [](Faults& f) { f.emptyDocuments = true; },
       [](RestFaultsTest& t) {
         HttpResult r = t.http->get(t.url("/documents/" + t.jobId), t.token);
         EXPECT_EQ(r.status, 200);
         EXPECT_EQ(r.body, "");
       }},
      {"invalidJobList", [](Faults& f) { f.invalidJobList = true; },
       [](RestFaultsTest& t) {
         HttpResult r = t.http->get(t.url("/quonJobList"), t.token);
         EXPECT_EQ(r.status, 200);
         // With exceptions turned off, an unparsable body becomes a discarded value instead of
         // throwing.
         EXPECT_TRUE(json::parse(r.body, nullptr, false).is_discarded()) << r.body;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Faults faults;
    c.set(faults);
    sandbox->setFaults(faults);
    c.check(*this);
    // After resetting to default switches, the whole document must come back intact, which shows
    // the switch left nothing behind.
    sandbox->setFaults({});
    HttpResult normal = http->get(url("/documents/" + jobId), token);
    EXPECT_EQ(normal.status, 200);
    EXPECT_EQ(normal.body, document);
  }
}

TEST_F(RestFaultsTest, UnavailableRateIsAProportion) {
  Faults faults;
  faults.unavailableRate = 0.5;
  sandbox->setFaults(faults);
  int unavailable = 0;
  // Each 503 adds one through the bool-to-int conversion.
  for (int i = 0; i < 200; ++i) unavailable += http->get(url("/getQuonToken"), token).status == 503;
  // Binomial(200, 0.5): outside 60..140 has a probability far below 1e-8.
  EXPECT_GT(unavailable, 60);
  EXPECT_LT(unavailable, 140);
}

}  // namespace
}  // namespace quonserver::sandbox::testing
