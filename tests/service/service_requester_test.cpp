// SPDX-License-Identifier: Apache-2.0
// The token and retry loop over a scripted transport, on simulated time whose pauses are
// recorded and skipped: ordering, pauses and expiry are the point here, not the wire.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>

#include "quonserver/logging/redaction.h"
#include "quonserver/service/service_errors.h"
#include "quonserver/service/service_requester.h"
#include "quonserver/state/module_state.h"
#include "quonserver/text/sha256.h"
#include "quonserver/time/simulated_time.h"
#include "tests/support/recording_handler.h"
#include "tests/support/temp_dir.h"

namespace quonserver::service {
namespace {

using namespace std::chrono_literals;
using quonserver::time::SimulatedTime;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ScriptedTransport : public HttpTransport {
 public:
  explicit ScriptedTransport(std::vector<std::string>& events) : events_(events) {}
  // A body file gets the scripted body written into it, as the real transport does.
  HttpResponse perform(const HttpRequest& request) override {
    HttpResponse r = answer(request);
    if (request.bodyFile >= 0 && r.error.empty()) {
      if (::ftruncate(request.bodyFile, 0) != 0 ||
          ::pwrite(request.bodyFile, r.body.data(), r.body.size(), 0) !=
              static_cast<ssize_t>(r.body.size())) {
        throw std::runtime_error("cannot write the scripted body");
      }
      r.bodySize = r.body.size();
      r.sha256 = text::sha256Hex(r.body);
      r.body.clear();
    }
    return r;
  }
  HttpResponse answer(const HttpRequest& request) {
    requests.push_back(request);
    events_.push_back(request.method + " " + request.url);
    bool token = request.method == "POST";
    auto& queue = token ? tokenReplies : getReplies;
    if (queue.empty()) {
      // Unscripted: a good token (numbered, so refreshes are visible) or an empty JSON list.
      if (token)
        return {200,
                R"({"access_token":"tok)" + std::to_string(++issued) + R"(","expires_in":60})"};
      return {200, "[]"};
    }
    HttpResponse r = queue.front();
    queue.pop_front();
    return r;
  }
  std::deque<HttpResponse> tokenReplies;
  std::deque<HttpResponse> getReplies;
  std::vector<HttpRequest> requests;
  int issued = 0;

 private:
  std::vector<std::string>& events_;
};

constexpr const char* kAuthUrl = "https://svc.test:8443/api/auth";

class ServiceRequesterTest : public ::testing::Test {
 protected:
  ServiceRequesterTest() {
    auto t = std::make_unique<ScriptedTransport>(events);
    transport = t.get();
    requester = std::make_unique<ServiceRequester>(state, kAuthUrl, "cid", "csecret", "rtok",
                                                   std::move(t), clock);
    // A pause takes its time, as a real one would, and is noted among the requests.
    clock.skipAhead({.onPause = [this](time::Seconds pause) {
      pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(pause));
      events.push_back("sleep " + std::to_string(pauses.back().count()));
    }});
  }

  std::string tokenHeader(std::size_t i) const {
    for (const auto& [name, value] : transport->requests.at(i).headers) {
      if (name == "Authorization") return value;
    }
    return "(none)";
  }
  int posts() const {
    int n = 0;
    for (const auto& r : transport->requests) n += r.method == "POST";
    return n;
  }

  std::vector<std::string> events;
  ModuleState state;
  SimulatedTime clock{time::WallTime(std::chrono::hours(1000))};
  std::vector<std::chrono::milliseconds> pauses;
  ScriptedTransport* transport = nullptr;
  std::unique_ptr<ServiceRequester> requester;
};

TEST_F(ServiceRequesterTest, ConstructionSendsNothingAndFirstCallAlwaysRefreshes) {
  EXPECT_TRUE(transport->requests.empty());
  EXPECT_EQ(requester->getAccessToken(), "tok1");  // no "Bearer " or other prefix
  ASSERT_EQ(transport->requests.size(), 1u);
  const HttpRequest& r = transport->requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, kAuthUrl);
  EXPECT_EQ(r.body,
            "client_id=cid&client_secret=csecret&grant_type=refresh_token&refresh_token=rtok");
  EXPECT_EQ(r.timeout, std::chrono::seconds(10));
  EXPECT_TRUE(r.headers.empty());
}

TEST_F(ServiceRequesterTest, TokenCachedStrictlyBeforeExpiryAndRefreshedAtIt) {
  EXPECT_EQ(requester->getAccessToken(), "tok1");
  clock.advance(59s + 999ms);
  EXPECT_EQ(requester->getAccessToken(), "tok1");
  EXPECT_EQ(posts(), 1);
  clock.advance(1ms);  // exactly 60 s after the reply was decoded
  EXPECT_EQ(requester->getAccessToken(), "tok2");
  clock.advance(61s);
  EXPECT_EQ(requester->getAccessToken(), "tok3");
  EXPECT_EQ(posts(), 3);
}

TEST_F(ServiceRequesterTest, ZeroOrNegativeLifetimeRefreshesEveryTime) {
  transport->tokenReplies = {{200, R"({"access_token":"a","expires_in":0})"},
                             {200, R"({"access_token":"b","expires_in":-5})"},
                             {200, R"({"access_token":"c","expires_in":0.5})"}};
  EXPECT_EQ(requester->getAccessToken(), "a");
  EXPECT_EQ(requester->getAccessToken(), "b");
  EXPECT_EQ(requester->getAccessToken(), "c");
  EXPECT_EQ(requester->getAccessToken(), "c");  // half a second has not passed
  EXPECT_EQ(posts(), 3);
}

TEST_F(ServiceRequesterTest, RefreshTokenInReplyIsIgnored) {
  transport->tokenReplies = {
      {200, R"({"access_token":"a","expires_in":0,"refresh_token":"rotated"})"}};
  requester->getAccessToken();
  requester->getAccessToken();
  ASSERT_EQ(transport->requests.size(), 2u);
  EXPECT_THAT(transport->requests[1].body, HasSubstr("refresh_token=rtok"));
  EXPECT_EQ(requester->refreshToken, "rtok");
}

TEST_F(ServiceRequesterTest, RefusingTokenEndpointIsRetriedAfterPausesWithTheSameForm) {
  testing::RecordLogs logs(*state.logger);
  transport->tokenReplies = {{503, "busy"}, {401, "no"}};
  EXPECT_EQ(requester->getAccessToken(), "tok1");
  EXPECT_THAT(events, ElementsAre(std::string("POST ") + kAuthUrl, "sleep 10000",
                                  std::string("POST ") + kAuthUrl, "sleep 10000",
                                  std::string("POST ") + kAuthUrl));
  EXPECT_EQ(transport->requests[0].body, transport->requests[2].body);
  EXPECT_THAT(logs->messages(), ElementsAre(kAuthUrl, std::string(kAuthUrl) + ": 503", kAuthUrl,
                                            std::string(kAuthUrl) + ": 401", kAuthUrl,
                                            std::string(kAuthUrl) + ": 200"));
}

struct BadTokenReply {
  const char* name;
  const char* body;
  const char* message;
  bool tokenStored;  // a bad lifetime comes after the token has been taken
};

void PrintTo(const BadTokenReply& c, std::ostream* os) {
  *os << c.name;
}

class MalformedTokenReply : public ServiceRequesterTest,
                            public ::testing::WithParamInterface<BadTokenReply> {};

TEST_P(MalformedTokenReply, RaisesNamingUrlAndMemberAndNextCallAsksAgain) {
  const BadTokenReply& c = GetParam();
  transport->tokenReplies = {{200, c.body}};
  try {
    requester->getAccessToken();
    FAIL() << "no exception";
  } catch (const TokenReplyError& e) {
    EXPECT_EQ(std::string(e.what()), std::string("token reply from ") + kAuthUrl + c.message);
  }
  EXPECT_EQ(requester->hasAccessToken(), c.tokenStored);
  EXPECT_EQ(requester->getAccessToken(), "tok1");
  EXPECT_EQ(posts(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, MalformedTokenReply,
    ::testing::Values(
        BadTokenReply{"notJson", "<html>oops</html>", " is not JSON", false},
        BadTokenReply{"empty", "", " is not JSON", false},
        BadTokenReply{"notObject", "[1]", " is not a JSON object", false},
        BadTokenReply{"noToken", R"({"expires_in":60})", " has no \"access_token\"", false},
        BadTokenReply{"tokenNotText", R"({"access_token":7,"expires_in":60})",
                      ": \"access_token\" is not a string", false},
        BadTokenReply{"noLifetime", R"({"access_token":"x"})", " has no \"expires_in\"", true},
        BadTokenReply{"lifetimeText", R"({"access_token":"x","expires_in":"60"})",
                      ": \"expires_in\" is not a number of seconds", true},
        BadTokenReply{"lifetimeNull", R"({"access_token":"x","expires_in":null})",
                      ": \"expires_in\" is not a number of seconds", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceRequesterTest, HugeLifetimeDoesNotOverflow) {
  transport->tokenReplies = {{200, R"({"access_token":"a","expires_in":1e300})"}};
  EXPECT_EQ(requester->getAccessToken(), "a");
  clock.advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_EQ(requester->getAccessToken(), "a");
  EXPECT_EQ(posts(), 1);
}

TEST_F(ServiceRequesterTest, FirstGetWritesFourRecordsInOrder) {
  testing::RecordLogs logs(*state.logger);
  transport->getReplies = {{200, R"({"websocketUrl":"wss://x/ws","token":"push-secret"})"}};
  Reply r = requester->get("/describeSystem");
  ASSERT_TRUE(r.isJson());
  EXPECT_EQ(r.json()["websocketUrl"], "wss://x/ws");
  auto entries = logs->entries();
  ASSERT_EQ(entries.size(), 4u);
  for (const auto& e : entries) EXPECT_EQ(e.level, logging::DEBUG);
  EXPECT_EQ(entries[0].msg, kAuthUrl);
  EXPECT_EQ(entries[1].msg, std::string(kAuthUrl) + ": 200");
  EXPECT_EQ(entries[2].msg, "https://svc.test:8443/describeSystem: 200");
  EXPECT_EQ(entries[3].msg, "{u'token': u'***', u'websocketUrl': u'wss://x/ws'}");
}

TEST_F(ServiceRequesterTest, GetSendsBearerTokenAndOutputJson) {
  Params params{{"id", 7}, {"status", "Downloading QUON"}, {"output", "xml"}};
  requester->get("/updjob", params);
  ASSERT_EQ(transport->requests.size(), 2u);
  EXPECT_EQ(transport->requests[1].method, "GET");
  EXPECT_EQ(transport->requests[1].url,
            "https://svc.test:8443/updjob?id=7&output=json&status=Downloading+QUON");
  EXPECT_EQ(tokenHeader(1), "Bearer tok1");
  EXPECT_EQ(transport->requests[1].timeout, std::chrono::seconds(10));
  EXPECT_EQ(params, (Params{{"id", 7}, {"status", "Downloading QUON"}, {"output", "json"}}));
}

TEST_F(ServiceRequesterTest, WithoutAuthorizationNoHeaderAndNoTokenRequest) {
  Params params;
  requester->get("/public", params, 100, false);
  ASSERT_EQ(transport->requests.size(), 1u);
  EXPECT_TRUE(transport->requests[0].headers.empty());
  EXPECT_EQ(transport->requests[0].timeout, std::chrono::seconds(100));
}

TEST_F(ServiceRequesterTest, RefusalsArePausedAndRetriedUntil200) {
  testing::RecordLogs logs(*state.logger);
  requester->getAccessToken();
  events.clear();
  logs->clear();
  transport->getReplies = {{503, ""}, {503, ""}, {200, R"({"ok":1})"}};
  Reply r = requester->get("/quonJobList");
  EXPECT_EQ(r.json(), nlohmann::json({{"ok", 1}}));
  const std::string get = "GET https://svc.test:8443/quonJobList?output=json";
  EXPECT_THAT(events, ElementsAre(get, "sleep 10000", get, "sleep 10000", get));
  EXPECT_THAT(logs->messages(),
              ElementsAre("https://svc.test:8443/quonJobList: 503",
                          "https://svc.test:8443/quonJobList: 503",
                          "https://svc.test:8443/quonJobList: 200", "{u'ok': 1}"));
}

TEST_F(ServiceRequesterTest, Unauthorized401RefreshesAtOnceThenPausesIfRepeated) {
  const std::string get = "GET https://svc.test:8443/x?output=json";
  const std::string post = std::string("POST ") + kAuthUrl;
  // 401 then 200: one token request between, no pause.
  transport->getReplies = {{401, ""}, {200, "[]"}};
  requester->get("/x");
  EXPECT_THAT(events, ElementsAre(post, get, post, get));
  EXPECT_EQ(tokenHeader(1), "Bearer tok1");
  EXPECT_EQ(tokenHeader(3), "Bearer tok2");

  // 401, 401, 200: a fresh token each time, and the second 401 in a row pauses.
  events.clear();
  transport->getReplies = {{401, ""}, {401, ""}, {200, "[]"}};
  requester->get("/x");
  EXPECT_THAT(events, ElementsAre(get, post, get, "sleep 10000", post, get));

  // A 401 after another refusal still refreshes at once: only 401s in a row count.
  events.clear();
  clock.advance(1h);
  transport->getReplies = {{401, ""}, {503, ""}, {401, ""}, {200, "[]"}};
  requester->get("/x");
  EXPECT_THAT(events, ElementsAre(post, get, post, get, "sleep 10000", get, post, get));
}

// A document's GET gives up after its tries; a 401 that gets a fresh token at once is free.
struct BoundedCase {
  std::string name;
  std::deque<HttpResponse> replies;
  std::vector<std::string> events;  // after the first token request
  std::string failure;              // empty: a 200 came back
};

void PrintTo(const BoundedCase& c, std::ostream* os) {
  *os << c.name;
}

class BoundedGet : public ServiceRequesterTest, public ::testing::WithParamInterface<BoundedCase> {
 protected:
  quonserver::testing::TempDir downloads;
};

const std::string kDoc = "GET https://cdn.test/d.pdf?key=s3cret&output=json";
const std::string kRenew = std::string("POST ") + kAuthUrl;

TEST_P(BoundedGet, GivesUpAfterThreeTriesNamingTheUrlWithoutQuery) {
  requester->getAccessToken();
  events.clear();
  transport->getReplies = GetParam().replies;
  Params params;
  try {
    Document r = requester->getBounded("https://cdn.test/d.pdf?key=s3cret", params, 100, 3,
                                       DownloadFolder(downloads.path()));
    EXPECT_EQ(GetParam().failure, "") << "came back with " << r.bytes();
  } catch (const NotOkError& e) {
    EXPECT_EQ(e.what(), GetParam().failure);
  }
  EXPECT_THAT(events, ::testing::ElementsAreArray(GetParam().events));
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, BoundedGet,
    ::testing::Values(BoundedCase{"NotFoundForever",
                                  {{404, ""}, {404, ""}, {404, ""}, {404, ""}},
                                  {kDoc, "sleep 10000", kDoc, "sleep 10000", kDoc},
                                  "https://cdn.test/d.pdf: status 404 after 3 tries"},
                      BoundedCase{"TwoRefusalsThenOk",
                                  {{503, ""}, {503, ""}, {200, "%PDF"}},
                                  {kDoc, "sleep 10000", kDoc, "sleep 10000", kDoc},
                                  ""},
                      BoundedCase{"FreshTokenIsNotATry",
                                  {{401, ""}, {503, ""}, {503, ""}, {200, "%PDF"}},
                                  {kDoc, kRenew, kDoc, "sleep 10000", kDoc, "sleep 10000", kDoc},
                                  ""},
                      BoundedCase{"RepeatedUnauthorizedCounts",
                                  {{401, ""}, {401, ""}, {401, ""}, {401, ""}, {200, ""}},
                                  {kDoc, kRenew, kDoc, "sleep 10000", kRenew, kDoc, "sleep 10000",
                                   kRenew, kDoc},
                                  "https://cdn.test/d.pdf: status 401 after 3 tries"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ServiceRequesterTest, TransportFailureRaisesAtOnceNamingUrlWithoutQuery) {
  requester->getAccessToken();
  events.clear();
  transport->getReplies = {{0, "", "connection refused"}};
  Params params{{"sig", "s3cret"}};
  try {
    requester->get("https://cdn.test/doc.pdf?key=s3cret", params, 100);
    FAIL() << "no exception";
  } catch (const TransportError& e) {
    EXPECT_STREQ(e.what(), "https://cdn.test/doc.pdf: connection refused");
    EXPECT_EQ(e.endpoint(), Endpoint::requested);
  }
  EXPECT_EQ(events.size(), 1u);  // one attempt, no pause
}

TEST_F(ServiceRequesterTest, TokenTransportFailureLeavesStateUnchanged) {
  transport->tokenReplies = {{0, "", "timed out after 10 s"}};
  try {
    requester->get("/x");
    FAIL() << "no exception";
  } catch (const TransportError& e) {
    EXPECT_EQ(std::string(e.what()), std::string(kAuthUrl) + ": timed out after 10 s");
    EXPECT_EQ(e.endpoint(), Endpoint::token);
  }
  EXPECT_FALSE(requester->hasAccessToken());
  EXPECT_EQ(transport->requests.size(), 1u);
}

TEST_F(ServiceRequesterTest, TokenAndGetRecordsNameTheUrlWithoutQueryOrCredentials) {
  ServiceRequester withQuery(state, "https://u:pw@svc.test:8443/api/auth?tenant=7", "c", "s", "r",
                             std::make_unique<ScriptedTransport>(events), clock);
  testing::RecordLogs logs(*state.logger);
  Params params{{"sig", "abc"}};
  withQuery.get("https://u:pw@cdn.test/doc.pdf?key=k", params);
  EXPECT_THAT(logs->messages(),
              ElementsAre("https://svc.test:8443/api/auth", "https://svc.test:8443/api/auth: 200",
                          "https://cdn.test/doc.pdf: 200", "[]"));
}

TEST_F(ServiceRequesterTest, CaFileIsReadAtEachAttempt) {
  state.cacertPath = "/first/ca.pem";
  requester->getAccessToken();
  state.cacertPath = "/second/ca.pem";
  requester->get("/x");
  EXPECT_EQ(transport->requests[0].caFile, "/first/ca.pem");
  EXPECT_EQ(transport->requests[1].caFile, "/second/ca.pem");
}

struct RequestBodyCase {
  const char* name;
  std::string body;
  bool json;
};

void PrintTo(const RequestBodyCase& c, std::ostream* os) {
  *os << c.name;
}

class ReplyBodies : public ServiceRequesterTest,
                    public ::testing::WithParamInterface<RequestBodyCase> {};

TEST_P(ReplyBodies, JsonIsDecodedAnythingElseComesBackAsBytes) {
  requester->getAccessToken();
  testing::RecordLogs logs(*state.logger);
  transport->getReplies = {{200, GetParam().body}};
  Reply r = requester->get("/x");
  EXPECT_EQ(r.body(), GetParam().body);  // the exact bytes, JSON or not
  ASSERT_EQ(r.isJson(), GetParam().json);
  if (GetParam().json) {
    EXPECT_EQ(r.json(), nlohmann::json::parse(GetParam().body));
    // The status record, then the decoded value.
    EXPECT_THAT(logs->messages(),
                ElementsAre("https://svc.test:8443/x: 200", logging::redactedRepr(r.json())));
  } else {
    EXPECT_EQ(r.bytes(), GetParam().body);
    EXPECT_THAT(logs->messages(), ElementsAre("https://svc.test:8443/x: 200"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ReplyBodies,
    ::testing::Values(RequestBodyCase{"emptyArray", "[]", true},
                      RequestBodyCase{"scalar", " 5 ", true}, RequestBodyCase{"null", "null", true},
                      RequestBodyCase{"empty", "", false},
                      RequestBodyCase{"errorPage", "<html>Service error</html>", false},
                      RequestBodyCase{"trailingGarbage", "[1] x", false},
                      RequestBodyCase{"pdf", std::string("%PDF-1.4\n\0\xff\xfe", 13), false},
                      RequestBodyCase{"spelledOddly", "{ \"ok\" : 1.50 }", true},
                      // Nesting that a recursive printer could not survive stays bytes.
                      RequestBodyCase{"tooDeep",
                                      std::string(30'000, '[') + std::string(30'000, ']'), false}),
    [](const auto& info) { return std::string(info.param.name); });

// A link in any shape, and a reply full of secrets, through every way a request ends: no
// password, signature, ticket or token reaches an error text or a record of any level.
struct SecretCase {
  const char* name;
  std::string link;
  HttpResponse answer;  // unused when the link is refused before any request
  int attempts;         // 0: get, else getBounded
  std::string shown;    // what the error text or a record says instead
};

void PrintTo(const SecretCase& c, std::ostream* os) {
  *os << c.name;
}

class SecretBearingLinks : public ServiceRequesterTest,
                           public ::testing::WithParamInterface<SecretCase> {};

TEST_P(SecretBearingLinks, LeaveNoSecretInErrorsOrRecords) {
  testing::RecordLogs logs(*state.logger);
  transport->getReplies = {GetParam().answer};
  std::string error;
  try {
    Params params;
    if (GetParam().attempts > 0) {
      quonserver::testing::TempDir downloads;
      requester->getBounded(GetParam().link, params, 100, GetParam().attempts,
                            DownloadFolder(downloads.path()));
    } else {
      requester->get(GetParam().link, params, 100);
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  std::vector<std::string> texts = logs->messages();
  texts.push_back(error);
  EXPECT_THAT(texts, ::testing::Contains(HasSubstr(GetParam().shown)));
  for (const auto& text : texts) {
    for (const char* secret : {"pw-PASS", "PA/SS", "sg-SIG", "tk-SECRET", "rt-SECRET", "at-SECRET"})
      EXPECT_THAT(text, ::testing::Not(HasSubstr(secret))) << secret;
  }
}

const std::string kSecretReply =
    R"({"refreshToken": "rt-SECRET", "accessToken": "at-SECRET", "id": 1,
        "websocketUrl": "wss://u:pw-PASS@h/ws?ticket=tk-SECRET",
        "jobs": [{"id": 1, "href": "https://u:pw-PASS@cdn/d?sig=sg-SIG"}, "u:pw-PASS@cdn/e"]})";

INSTANTIATE_TEST_SUITE_P(
    Shapes, SecretBearingLinks,
    ::testing::Values(
        SecretCase{"UnbalancedBracket",
                   "https://user:pw-PASS@[::1/doc?sig=sg-SIG",
                   {},
                   0,
                   "Invalid IPv6 URL: https://[::1/doc"},
        SecretCase{"NoSlashes",
                   "user:pw-PASS@cdn.test/doc?sig=sg-SIG",
                   {},
                   3,
                   "No connection adapters were found for 'cdn.test/doc'"},
        SecretCase{"TransportFails",
                   "https://user:pw-PASS@cdn.test/doc?sig=sg-SIG",
                   {.status = 0, .body = {}, .error = "Couldn't connect to server"},
                   3,
                   "https://cdn.test/doc: Couldn't connect to server"},
        SecretCase{"SlashInPassword",
                   "HTTPS://user:PA/SS@cdn.test/doc?sig=sg-SIG",
                   {.status = 0, .body = {}, .error = "Couldn't resolve host name"},
                   3,
                   "https://user:***: Couldn't resolve host name"},
        SecretCase{"NotFound",
                   "https://user:pw-PASS@cdn.test/doc#sig=sg-SIG",
                   {404, "gone"},
                   1,
                   "https://cdn.test/doc: status 404 after 1 tries"},
        SecretCase{"SecretsInTheDecodedReply",
                   "/describeSystem?ticket=tk-SECRET",
                   {200, kSecretReply},
                   0,
                   "u'accessToken': u'***', u'id': 1, u'jobs': [{u'href': "
                   "u'https://cdn/d?sig=***', u'id': 1}, u'cdn/e'], u'refreshToken': u'***', "
                   "u'websocketUrl': u'wss://h/ws?ticket=***'}"}),
    [](const auto& info) { return std::string(info.param.name); });

// A refusal that lasts is told once at WARNING and once at INFO when it clears, whatever the
// number of attempts; the per-attempt DEBUG records stay as they are.
struct StreakCase {
  const char* name;
  bool tokenEndpoint;    // the token endpoint fails, else the job list
  HttpResponse failure;  // a status, or a transport error
  std::string url;       // as the records name it
  const char* latest;    // how the WARNING says it failed
  // The DEBUG records of the endpoint for one failed attempt and for the attempt that succeeds.
  std::vector<std::string> failedAttempt;
  std::vector<std::string> goodAttempt;
};

void PrintTo(const StreakCase& c, std::ostream* os) {
  *os << c.name;
}

const std::string kList = "https://svc.test:8443/quonJobList";

class RefusalStreak : public ServiceRequesterTest,
                      public ::testing::WithParamInterface<StreakCase> {
 protected:
  // Fails `times` times in a row, 10 s apart (the requester's own pause after a status, the
  // worker's after a transport failure), then succeeds.
  void failThenRecover(int times) {
    auto& queue = GetParam().tokenEndpoint ? transport->tokenReplies : transport->getReplies;
    queue.assign(times, GetParam().failure);
    for (;;) {
      try {
        if (GetParam().tokenEndpoint) {
          requester->getAccessToken();
        } else {
          requester->get("/quonJobList", 100);
        }
        return;
      } catch (const TransportError&) {
        clock.advance(10s);
      }
    }
  }
  std::vector<std::string> attemptRecords(testing::RecordLogs& logs) const {
    std::vector<std::string> out;
    for (const auto& m : logs->messagesAt(logging::DEBUG)) {
      if (m.starts_with(GetParam().url)) out.push_back(m);
    }
    return out;
  }
  std::vector<std::string> expectedAttemptRecords(int failures) const {
    std::vector<std::string> out;
    for (int i = 0; i < failures; ++i) {
      out.insert(out.end(), GetParam().failedAttempt.begin(), GetParam().failedAttempt.end());
    }
    out.insert(out.end(), GetParam().goodAttempt.begin(), GetParam().goodAttempt.end());
    return out;
  }
};

TEST_P(RefusalStreak, OneWarningAfterAMinuteAndOneInfoWhenItClears) {
  const std::string url = GetParam().url;
  if (!GetParam().tokenEndpoint) requester->getAccessToken();
  testing::RecordLogs logs(*state.logger);
  // Eight failures span 70 s: the seventh, 60 s after the first, is the one that warns.
  failThenRecover(8);
  EXPECT_THAT(
      logs->messagesAt(logging::WARNING),
      ElementsAre(url + ": failing for 60 s (7 attempts); the latest: " + GetParam().latest));
  EXPECT_THAT(logs->messagesAt(logging::INFO),
              ElementsAre(url + ": answering 200 again after failing for 80 s"));
  EXPECT_EQ(attemptRecords(logs), expectedAttemptRecords(8));

  // A streak shorter than a minute says nothing above DEBUG.
  logs->clear();
  clock.advance(1h);
  failThenRecover(6);
  EXPECT_TRUE(logs->messagesAt(logging::WARNING).empty());
  EXPECT_TRUE(logs->messagesAt(logging::INFO).empty());
  EXPECT_EQ(attemptRecords(logs), expectedAttemptRecords(6));
}

INSTANTIATE_TEST_SUITE_P(Endpoints, RefusalStreak,
                         ::testing::Values(StreakCase{"TokenEndpointRevoked",
                                                      true,
                                                      {400, R"({"error":"invalid_grant"})"},
                                                      kAuthUrl,
                                                      "status 400",
                                                      {kAuthUrl, std::string(kAuthUrl) + ": 400"},
                                                      {kAuthUrl, std::string(kAuthUrl) + ": 200"}},
                                           StreakCase{"JobListUnavailable",
                                                      false,
                                                      {503, ""},
                                                      kList,
                                                      "status 503",
                                                      {kList + ": 503"},
                                                      {kList + ": 200"}},
                                           // A transport failure has no record of its own here: the
                                           // caller's ERROR tells it.
                                           StreakCase{"JobListRefusesConnections",
                                                      false,
                                                      {0, "", "connection refused"},
                                                      kList,
                                                      "connection refused",
                                                      {},
                                                      {kList + ": 200"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceRequesterTest, EndpointsHaveStreaksOfTheirOwnAndDocumentsNone) {
  auto t = std::make_unique<ScriptedTransport>(events);
  ScriptedTransport& scripted = *t;
  ServiceRequester r(state, kAuthUrl, "cid", "csecret", "rtok", std::move(t), clock);
  r.getAccessToken();
  testing::RecordLogs logs(*state.logger);
  // A document refused for minutes ends in the worker's ERROR each time, not in a streak.
  Params params;
  quonserver::testing::TempDir downloads;
  for (int i = 0; i < 10; ++i) {
    scripted.getReplies.assign(3, HttpResponse{404, ""});
    EXPECT_THROW(r.getBounded("https://cdn.test/d.pdf?sig=s3cret", params, 100, 3,
                              DownloadFolder(downloads.path())),
                 NotOkError);
  }
  EXPECT_TRUE(logs->messagesAt(logging::WARNING).empty());
  // /updjob answering between the job list's failures does not end the list's streak.
  for (int i = 0; i < 7; ++i) {
    scripted.getReplies = {{0, "", "timed out after 100 s"}, {200, "{}"}};
    EXPECT_THROW(r.get("/quonJobList", 100), TransportError);
    Params update{{"id", 1}, {"status", "Downloading QUON"}};
    r.get("/updjob", update);
    clock.advance(10s);
  }
  EXPECT_THAT(logs->messagesAt(logging::WARNING),
              ElementsAre("https://svc.test:8443/quonJobList: failing for 60 s (7 attempts); "
                          "the latest: timed out after 100 s"));
}

// A decoded tree costs many times its text, so a large reply is named by its size in the log
// and decoded only when its reader asks.
TEST_F(ServiceRequesterTest, LargeRepliesAreLoggedByTheirSize) {
  requester->getAccessToken();
  testing::RecordLogs logs(*state.logger);
  std::string list = "[";
  for (int i = 0; i < 40'000; ++i) list += "{},";
  list += "{}]";
  transport->getReplies = {{200, list}};
  Reply r = requester->get("/x");
  EXPECT_THAT(logs->messages(), ElementsAre("https://svc.test:8443/x: 200",
                                            "<reply of 120004 bytes, too large to show>"));
  EXPECT_EQ(r.length(), 40'001u);
}

TEST_F(ServiceRequesterTest, BadArgumentsFailBeforeAnyRequest) {
  Params params;
  EXPECT_THROW(requester->get("/x", params, 0), std::invalid_argument);
  ServiceRequester noScheme(state, "svc.test:8443/auth", "c", "s", "r",
                            std::make_unique<ScriptedTransport>(events), clock);
  EXPECT_THROW(noScheme.get("/x"), InvalidUrlError);
  EXPECT_TRUE(transport->requests.empty());
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace quonserver::service
