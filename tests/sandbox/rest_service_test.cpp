// SPDX-License-Identifier: Apache-2.0
// The REST service over real HTTPS: the refresh-token grant and its refusals, bearer checks
// and expiry, and one job's whole life through the endpoints.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/sandbox/sandbox_fixture.h"

namespace quonserver::sandbox::testing {
namespace {

using nlohmann::json;

// The refresh token contains a space, a slash, a plus, an ampersand and an equals sign, so the
// grant must form-decode it correctly. expiresIn is 60 s.
Options withSpecialRefreshToken() {
  Options o;
  o.refreshToken = "refresh token/with+specials&=";
  o.expiresIn = 60;
  return o;
}

class RestServiceTest : public SandboxTest {
 protected:
  RestServiceTest() : SandboxTest(withSpecialRefreshToken()) {}

  static constexpr const char* kId = "client_id=5d0c7a3e-2b19-4f6a-9c81-3e7f40a2b6d5";
  static constexpr const char* kSecret = "client_secret=a8e41f07-6c3d-4b92-8e15-0f9d27c6b3a4";
  static constexpr const char* kGrant = "grant_type=refresh_token";
  // The special refresh token form-encoded: the space becomes "+", "/" becomes %2F, "+" becomes
  // %2B, "&" becomes %26 and "=" becomes %3D.
  static constexpr const char* kRefresh = "refresh_token=refresh+token%2Fwith%2Bspecials%26%3D";
};

TEST_F(RestServiceTest, GrantAcceptsTheCredentialsInAnyFieldOrder) {
  for (const std::string& body :
       {std::string(kGrant) + "&" + kRefresh + "&" + kId + "&" + kSecret,
        std::string(kSecret) + "&" + kRefresh + "&" + kId + "&" + kGrant}) {
    HttpResult r = http->post(url("/auth"), body);
    ASSERT_EQ(r.status, 200) << body << ": " << r.body;
    json reply = json::parse(r.body);
    EXPECT_EQ(reply["token_type"], "Bearer");
    // This echoes the expiresIn of 60 set in withSpecialRefreshToken.
    EXPECT_EQ(reply["expires_in"], 60);
    EXPECT_FALSE(reply["access_token"].get<std::string>().empty());
  }
}

TEST_F(RestServiceTest, GrantRefusalsFollowOAuthErrorCodes) {
  struct Case {
    const char* what;
    std::string body;
    std::string contentType;
    long status;
    const char* error;
  };
  const std::string form = "application/x-www-form-urlencoded";
  // all holds every field except the client secret, so each case can append its own secret or
  // leave it out.
  const std::string all = std::string(kGrant) + "&" + kRefresh + "&" + kId;
  const Case cases[] = {
      {"wrong secret", all + "&client_secret=nope", form, 401, "invalid_client"},
      {"no client id", std::string(kGrant) + "&" + kRefresh + "&" + kSecret, form, 401,
       "invalid_client"},
      {"unknown client id", std::string(kGrant) + "&" + kRefresh + "&client_id=x&" + kSecret, form,
       401, "invalid_client"},
      {"wrong refresh token", std::string(kGrant) + "&refresh_token=old&" + kId + "&" + kSecret,
       form, 400, "invalid_grant"},
      {"refresh token not decoded as form",
       std::string(kGrant) + "&refresh_token=refresh token/with+specials&=&" + kId + "&" + kSecret,
       form, 400, "invalid_grant"},
      {"password grant", "grant_type=password&" + std::string(kRefresh) + "&" + kId + "&" + kSecret,
       form, 400, "unsupported_grant_type"},
      {"no grant type", std::string(kRefresh) + "&" + kId + "&" + kSecret, form, 400,
       "invalid_request"},
      {"no refresh token", std::string(kGrant) + "&" + kId + "&" + kSecret, form, 400,
       "invalid_request"},
      {"repeated field", all + "&" + kSecret + "&" + kSecret, form, 400, "invalid_request"},
      {"bad escape", all + "&" + kSecret + "&x=%zz", form, 400, "invalid_request"},
      {"JSON body", R"({"grant_type":"refresh_token"})", "application/json", 400,
       "invalid_request"},
  };
  // Client errors answer 401 and invalid_client; other refusals answer 400 with the OAuth code
  // given for each case.
  for (const auto& c : cases) {
    HttpResult r = http->post(url("/auth"), c.body, c.contentType);
    EXPECT_EQ(r.status, c.status) << c.what;
    // Reads "error" without throwing; an unparsable body or a missing key compares as an empty
    // string.
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""), c.error) << c.what;
  }
  // /auth accepts only POST.
  EXPECT_EQ(http->get(url("/auth")).status, 405);
}

TEST_F(RestServiceTest, ResourcesRequireAValidBearerToken) {
  std::string token = http->accessToken(*sandbox);
  ASSERT_FALSE(token.empty());
  struct Case {
    std::string authorization;
    long status;
  };
  // Only the Bearer scheme with the issued token passes. "Basic" with a valid token, a made-up
  // token and no header at all are refused.
  const Case cases[] = {{"", 401},
                        {"Bearer not-a-token", 401},
                        {"Basic " + token, 401},
                        {"Bearer " + token, 200},
                        {"bearer " + token, 200}};  // the scheme is case-insensitive
  for (const auto& c : cases)
    EXPECT_EQ(
        http->getWithAuthorization(url("/describeSystem?output=json"), c.authorization).status,
        c.status)
        << "Authorization: " << c.authorization;
}

TEST_F(RestServiceTest, TokenExpiresAfterExpiresInSeconds) {
  std::string token = http->accessToken(*sandbox);
  // At 59 s the token still works. At exactly 60 s, the expiresIn, it is refused.
  clock.advance(std::chrono::seconds(59));
  EXPECT_EQ(http->get(url("/getQuonToken"), token).status, 200);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(http->get(url("/getQuonToken"), token).status, 401);
  std::string fresh = http->accessToken(*sandbox);
  // A new grant issues a different token, and that token works.
  EXPECT_NE(fresh, token);
  EXPECT_EQ(http->get(url("/getQuonToken"), fresh).status, 200);
}

TEST_F(RestServiceTest, DescribesItsBrokerAndPushToken) {
  std::string token = http->accessToken(*sandbox);
  json description = json::parse(http->get(url("/describeSystem?output=json"), token).body);
  EXPECT_EQ(description["websocketUrl"], sandbox->wsUrl());
  EXPECT_EQ(description["websocketTopicPrefix"], "http://sandbox.quonserver/jobs#");
  json push = json::parse(http->get(url("/getQuonToken?output=json"), token).body);
  EXPECT_EQ(push["id"], "sandbox-user");
  EXPECT_EQ(push["token"], "sandbox-push-token");
  // The topic is the advertised prefix followed by the push token.
  EXPECT_EQ(sandbox->topic(), "http://sandbox.quonserver/jobs#sandbox-push-token");
}

TEST_F(RestServiceTest, JobIsListedUntilDoneAndItsHistoryIsKept) {
  std::string token = http->accessToken(*sandbox);
  std::string document = "%PDF-1.4\n" + std::string(5000, 'x') + "\n%%EOF\n";
  std::string id = sandbox->addJob(document);

  json list = json::parse(http->get(url("/quonJobList?output=json"), token).body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  std::string href = list[0]["href"];
  // By default the href is absolute, built on the server URL; RelativeHrefTest turns this off.
  EXPECT_EQ(href, sandbox->serverUrl() + "/documents/" + id);

  // The "+" decodes to a space, so the history holds "Downloading QUON" and "Done QUON".
  const char* statuses[] = {"Downloading+QUON", "Sending+QUON", "Done+QUON"};
  for (int i = 0; i < 3; ++i) {
    // The document is downloaded between the Downloading and Sending updates.
    if (i == 1) {
      HttpResult pdf = http->get(href + "?output=json", token);
      EXPECT_EQ(pdf.status, 200);
      EXPECT_EQ(pdf.contentType, "application/pdf");
      EXPECT_EQ(pdf.body, document);
    }
    // Each update comes one second after the previous one, so the first and last history entries
    // are 2 s apart.
    clock.advance(std::chrono::seconds(1));
    HttpResult r =
        http->get(url("/updjob?id=" + id + "&status=" + statuses[i] + "&output=json"), token);
    EXPECT_EQ(r.status, 200) << r.body;
    if (i < 2) {
      // The job stays listed after Downloading and Sending; only Done removes it, as the empty
      // list below shows.
      EXPECT_EQ(json::parse(http->get(url("/quonJobList"), token).body).size(), 1u);
    }
  }
  EXPECT_EQ(json::parse(http->get(url("/quonJobList"), token).body), json::array());

  auto jobs = sandbox->jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].size, document.size());
  ASSERT_EQ(jobs[0].history.size(), 3u);
  EXPECT_EQ(jobs[0].history[0].status, "Downloading QUON");
  EXPECT_EQ(jobs[0].history[2].status, "Done QUON");
  EXPECT_EQ(jobs[0].history[2].time - jobs[0].history[0].time, std::chrono::seconds(2));
}

TEST_F(RestServiceTest, BadResourceRequestsAreRefused) {
  std::string token = http->accessToken(*sandbox);
  std::string id = sandbox->addJob("%PDF");
  struct Case {
    std::string path;
    long status;
  };
  // A missing status or a missing id gives 400; an unknown job or path gives 404.
  const Case cases[] = {{"/updjob?id=" + id, 400},
                        {"/updjob?status=Done+QUON", 400},
                        {"/updjob?id=job-999&status=Done+QUON", 404},
                        {"/documents/job-999", 404},
                        {"/nothing-here", 404}};
  for (const auto& c : cases) EXPECT_EQ(http->get(url(c.path), token).status, c.status) << c.path;
  // None of the refused updates added to the job's history.
  EXPECT_EQ(sandbox->jobs()[0].history.size(), 0u);
}

TEST_F(RestServiceTest, KeepsConnectionsAliveAndLogsEveryRequest) {
  std::string token = http->accessToken(*sandbox);
  // Clearing the log leaves only the two requests below, without the grant.
  sandbox->clearRequests();
  HttpResult first = http->get(url("/describeSystem?output=json"), token);
  // Sent without a token, so it gets 401, yet it still travels over the same connection.
  HttpResult second = http->get(url("/quonJobList?output=json"));
  EXPECT_EQ(first.newConnections + second.newConnections, 0);  // the grant's connection, reused

  auto log = sandbox->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/describeSystem");
  EXPECT_EQ(log[0].query, "output=json");
  EXPECT_TRUE(log[0].bearer);
  EXPECT_EQ(log[0].status, 200u);
  EXPECT_FALSE(log[1].bearer);
  EXPECT_EQ(log[1].status, 401u);
  // Log times come from the fixture's simulated wall clock.
  EXPECT_EQ(log[1].time, clock.wallNow());
}

class RelativeHrefTest : public SandboxTest {
 protected:
  // Options that make job hrefs bare paths and make the description advertise the wss broker URL.
  static Options relative() {
    Options o;
    o.absoluteHrefs = false;
    o.secureWebsocket = true;
    return o;
  }
  RelativeHrefTest() : SandboxTest(relative()) {}
};

TEST_F(RelativeHrefTest, ListsPathsAndAdvertisesTheSecureBroker) {
  std::string token = http->accessToken(*sandbox);
  std::string id = sandbox->addJob("%PDF-1.4");
  json list = json::parse(http->get(url("/quonJobList"), token).body);
  // The href is a bare path, without the server URL.
  EXPECT_EQ(list[0]["href"], "/documents/" + id);
  // The bare path still fetches the document once url() prefixes it.
  EXPECT_EQ(http->get(url("/documents/" + id), token).body, "%PDF-1.4");
  json description = json::parse(http->get(url("/describeSystem"), token).body);
  EXPECT_EQ(description["websocketUrl"], sandbox->wssUrl());
}

}  // namespace
}  // namespace quonserver::sandbox::testing
