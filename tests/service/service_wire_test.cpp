// SPDX-License-Identifier: Apache-2.0
// The real client (libcurl, TLS against a CA made here) against a scripted loopback HTTPS
// server: what goes on the wire, what comes back, and how transport failures read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "quonserver/base/event.h"
#include "quonserver/ops/worker_activity.h"
#include "quonserver/service/beast_transport.h"
#include "quonserver/service/service_errors.h"
#include "quonserver/service/service_requester.h"
#include "quonserver/state/module_state.h"
#include "quonserver/text/sha256.h"
#include "quonserver/time/simulated_time.h"
#include "quonserver/time/system_time.h"
#include "tests/service/scripted_https_server.h"
#include "tests/support/recording_handler.h"
#include "tests/support/temp_dir.h"

namespace quonserver::service {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using wire::ReceivedRequest;
using wire::ScriptedHttpsServer;
using wire::ScriptedReply;
using wire::TestPki;

// The token endpoint at /auth plus scripted resources. Statuses queued for a path are used
// first; then resources answer 200 with `defaultBody`.
class ScriptedService {
 public:
  ScriptedReply operator()(const ReceivedRequest& r) {
    std::lock_guard lock(mutex);
    std::string path = r.target.substr(0, r.target.find('?'));
    auto queued = replies.find(path);
    if (queued != replies.end() && !queued->second.empty()) {
      ScriptedReply reply = queued->second.front();
      queued->second.pop_front();
      return reply;
    }
    if (path == "/auth") {
      return {200, R"({"access_token":")" + accessToken + std::to_string(++issued) +
                       R"(","expires_in":3600,"token_type":"Bearer"})"};
    }
    return {200, defaultBody};
  }
  std::mutex mutex;
  std::map<std::string, std::deque<ScriptedReply>> replies;
  std::string accessToken = "tok";
  std::string defaultBody = R"({"ok":true})";
  int issued = 0;
};

class ServiceWireTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Loopback traffic must never be sent to a proxy of the environment.
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    pki = new TestPki();
  }
  static void TearDownTestSuite() {
    delete pki;
    pki = nullptr;
  }
  void SetUp() override {
    state.cacertPath = pki->caFile().string();
    clock.skipAhead({.onPause = [this](quonserver::time::Seconds pause) {
      pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(pause));
    }});
  }

  std::unique_ptr<ServiceRequester> makeRequester(const std::string& authUrl,
                                                  double tokenTimeout = 10, bool reuse = true,
                                                  RelayObserver& observer = noObserver()) {
    return std::make_unique<ServiceRequester>(state, authUrl, "cid", "csecret", "rtok",
                                              std::make_unique<BeastTransport>(systemTime, reuse),
                                              clock, tokenTimeout, ServiceRequester::replyCap,
                                              observer);
  }

  static TestPki* pki;
  ModuleState state;
  // Libcurl's deadlines run on real time. The service client's token expiry runs on time the
  // test moves by hand; its pauses are recorded and skipped, never waited for.
  quonserver::time::SystemTime systemTime;
  quonserver::time::SimulatedTime clock{std::chrono::system_clock::time_point(1h)};
  std::vector<std::chrono::milliseconds> pauses;
  ScriptedService service;
  ScriptedHttpsServer server{*pki, [this](const ReceivedRequest& r) { return service(r); }};
};

TestPki* ServiceWireTest::pki = nullptr;

TEST_F(ServiceWireTest, FirstGetSendsTokenFormThenAuthorisedGetAndLogsFourRecords) {
  state.logger.rebind(logging::getLogger());
  testing::RecordLogs logs(logging::getLogger());
  service.defaultBody = R"({"websocketUrl":"wss://127.0.0.1:1/ws","websocketTopicPrefix":"t#"})";
  auto requester = makeRequester(server.url() + "/api/auth");
  service.replies["/api/auth"] = {
      {200, R"({"access_token":"abc","expires_in":60,"refresh_token":"new"})"}};
  Reply r = requester->get("/describeSystem");

  ASSERT_TRUE(r.isJson());
  EXPECT_EQ(r.json()["websocketTopicPrefix"], "t#");
  auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/api/auth");
  EXPECT_EQ(got[0].body,
            "client_id=cid&client_secret=csecret&grant_type=refresh_token&refresh_token=rtok");
  EXPECT_EQ(got[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(got[0].header("authorization"), "");
  EXPECT_EQ(got[1].method, "GET");
  EXPECT_EQ(got[1].target, "/describeSystem?output=json");
  EXPECT_EQ(got[1].header("authorization"), "Bearer abc");
  EXPECT_THAT(got[1].header("accept-encoding"), HasSubstr("gzip"));

  const std::string auth = server.url() + "/api/auth";
  EXPECT_THAT(logs->messages(),
              ElementsAre(auth, auth + ": 200", server.url() + "/describeSystem: 200",
                          "{u'websocketTopicPrefix': u't#', u'websocketUrl': "
                          "u'wss://127.0.0.1:1/ws'}"));
}

TEST_F(ServiceWireTest, RefusalsAndUnauthorizedOverTheWire) {
  auto requester = makeRequester(server.url() + "/auth");
  service.replies["/quonJobList"] = {{503, "busy"}, {503, ""}, {401, ""}, {200, "[]"}};
  Reply r = requester->get("/quonJobList", 100);
  ASSERT_TRUE(r.isJson());
  EXPECT_EQ(r.json(), nlohmann::json::array());
  EXPECT_THAT(pauses, ElementsAre(10s, 10s));
  std::vector<std::string> seen;
  for (const auto& g : server.received()) {
    seen.push_back(g.method + " " + g.target + " " + g.header("authorization"));
  }
  EXPECT_THAT(seen, ElementsAre("POST /auth ", "GET /quonJobList?output=json Bearer tok1",
                                "GET /quonJobList?output=json Bearer tok1",
                                "GET /quonJobList?output=json Bearer tok1", "POST /auth ",
                                "GET /quonJobList?output=json Bearer tok2"));
}

TEST_F(ServiceWireTest, ParamsAndAbsoluteDocumentLinks) {
  auto requester = makeRequester(server.url() + "/auth");
  Params params{{"id", "17"}, {"status", "Downloading QUON"}, {"output", "xml"}};
  requester->get("/updjob", params);
  EXPECT_EQ(params, (Params{{"id", "17"}, {"status", "Downloading QUON"}, {"output", "json"}}));
  // A link to another host name keeps its own query and still carries the token.
  Params none;
  requester->get(server.localhostUrl() + "/docs/a%20b.pdf?sig=x~y&n=1", none, 100);
  auto got = server.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].target, "/updjob?id=17&output=json&status=Downloading+QUON");
  EXPECT_EQ(got[2].target, "/docs/a%20b.pdf?sig=x~y&n=1&output=json");
  EXPECT_EQ(got[2].header("host"), "localhost:" + std::to_string(server.port()));
  EXPECT_EQ(got[2].header("authorization"), "Bearer tok1");
}

TEST_F(ServiceWireTest, ReplyBodies) {
  std::mt19937 random(7);
  std::string pdf = "%PDF-1.4\n";
  pdf.reserve(3 << 20);
  while (pdf.size() < (3u << 20)) pdf += static_cast<char>(random() & 0xFF);
  service.replies["/empty-array"] = {{200, "[]"}};
  service.replies["/empty"] = {{200, ""}};
  service.replies["/doc.pdf"] = {{200, pdf, {{"Content-Type", "application/pdf"}}}};
  service.replies["/error-page"] = {{200, "<html><body>Internal error</body></html>"}};
  service.replies["/gzipped"] = {{200, R"({"jobs":[1,2,3]})", {}, true}};
  auto requester = makeRequester(server.url() + "/auth");

  Reply emptyArray = requester->get("/empty-array");
  ASSERT_TRUE(emptyArray.isJson());
  EXPECT_EQ(emptyArray.json(), nlohmann::json::array());
  Reply empty = requester->get("/empty");
  ASSERT_TRUE(empty.isBytes());
  EXPECT_EQ(empty.bytes(), "");
  Reply doc = requester->get("/doc.pdf", 100);
  ASSERT_TRUE(doc.isBytes());
  EXPECT_TRUE(doc.bytes() == pdf) << "document of " << doc.bytes().size() << " bytes differs";
  // Sized once from Content-Length: no growth by doubling, which copies and over-allocates.
  EXPECT_EQ(doc.bytes().capacity(), pdf.size());
  Reply page = requester->get("/error-page");
  ASSERT_TRUE(page.isBytes());
  EXPECT_EQ(page.bytes(), "<html><body>Internal error</body></html>");
  Reply gzipped = requester->get("/gzipped");
  ASSERT_TRUE(gzipped.isJson());
  EXPECT_EQ(gzipped.json()["jobs"].size(), 3u);
}

TEST_F(ServiceWireTest, RefusedConnectionRaisesAtOnce) {
  const std::string auth = "https://127.0.0.1:" + std::to_string(wire::closedPort()) + "/auth";
  auto requester = makeRequester(auth);
  try {
    requester->get("/describeSystem");
    FAIL() << "no exception";
  } catch (const TransportError& e) {
    EXPECT_EQ(std::string(e.what()), auth + ": connection refused");
  }
  EXPECT_TRUE(pauses.empty());
  // The same without a token: one GET attempt, refused.
  Params none;
  EXPECT_THROW(requester->get("/x", none, 10, false), TransportError);
  EXPECT_TRUE(pauses.empty());
}

TEST_F(ServiceWireTest, TlsIsVerifiedAgainstTheConfiguredCaOnly) {
  auto requester = makeRequester(server.url() + "/auth");
  TestPki other;
  state.cacertPath = other.caFile().string();
  try {
    requester->getAccessToken();
    FAIL() << "a server signed by another CA was trusted";
  } catch (const TransportError& e) {
    EXPECT_THAT(e.what(), HasSubstr(server.url() + "/auth: certificate verify failed: "));
  }
  state.cacertPath = (pki->folder() / "missing.pem").string();
  try {
    requester->getAccessToken();
    FAIL() << "no exception";
  } catch (const TransportError& e) {
    EXPECT_THAT(e.what(), HasSubstr("invalid path: " + state.cacertPath));
  }
  EXPECT_TRUE(server.received().empty());
  EXPECT_FALSE(requester->hasAccessToken());
}

TEST_F(ServiceWireTest, HostNameIsChecked) {
  TestPki nameOnly({"localhost"}, {});  // no address in the certificate
  ScriptedHttpsServer named(nameOnly, [this](const ReceivedRequest& r) { return service(r); });
  state.cacertPath = nameOnly.caFile().string();
  EXPECT_EQ(makeRequester(named.localhostUrl() + "/auth")->getAccessToken(), "tok1");
  try {
    makeRequester(named.url() + "/auth")->getAccessToken();
    FAIL() << "certificate for localhost accepted for 127.0.0.1";
  } catch (const TransportError& e) {
    EXPECT_THAT(e.what(), HasSubstr("certificate verify failed: "));
  }
}

TEST_F(ServiceWireTest, StallsTimeOut) {
  service.replies["/auth"] = {{200, "", {}, false, true}};
  service.replies["/slow"] = {{200, "", {}, false, true}};
  try {
    makeRequester(server.url() + "/auth", 1)->getAccessToken();
    FAIL() << "stalled token endpoint did not time out";
  } catch (const TransportError& e) {
    EXPECT_EQ(std::string(e.what()), server.url() + "/auth: timed out after 1 s");
  }
  auto requester = makeRequester(server.url() + "/auth", 1);
  Params none;
  try {
    requester->get("/slow?secret=1", none, 1);
    FAIL() << "stalled GET did not time out";
  } catch (const TransportError& e) {
    EXPECT_EQ(std::string(e.what()), server.url() + "/slow: timed out after 1 s");
  }
}

TEST_F(ServiceWireTest, TimeOutBoundsEachWaitNotTheWholeTransfer) {
  // Eight pieces 300 ms apart: 2.4 s in all, never more than 0.3 s without data.
  ScriptedReply slowBody{200, std::string(800, 'x')};
  slowBody.trickle = 300ms;
  service.replies["/trickle"] = {slowBody};
  auto requester = makeRequester(server.url() + "/auth");
  Params none;
  Reply r = requester->get("/trickle", none, 1);
  ASSERT_TRUE(r.isBytes());
  EXPECT_EQ(r.bytes(), std::string(800, 'x'));
}

// A document that trickles in: the client reports its bytes as each piece arrives, so the
// watchdog's record, on a clock moved 20 s between two reports (160 s and more in all), never
// sees the download stuck and names how far it got.
TEST_F(ServiceWireTest, SlowDownloadReportsItsBytesToTheWatchdogAsTheyArrive) {
  ScriptedReply slowBody{200, std::string(160 * 1024, 'x')};
  slowBody.trickle = 100ms;  // eight pieces
  service.replies["/documents/7"] = {slowBody};
  ops::WorkerActivity activity(clock, 30s);
  // Watches the document's bytes only, not the token reply's.
  struct Watch : RelayObserver {
    Watch(quonserver::time::SimulatedTime& clock, ops::WorkerActivity& activity)
        : clock(clock), activity(activity) {}
    void bytesReceived(std::uint64_t bytes) override {
      if (!on) return;
      clock.advance(20s);
      stuck = stuck || activity.stuck();
      activity.received(bytes);
      reports.push_back(bytes);
    }
    quonserver::time::SimulatedTime& clock;
    ops::WorkerActivity& activity;
    bool on = false;
    std::vector<std::uint64_t> reports;
    bool stuck = false;
  } watch{clock, activity};
  auto requester = makeRequester(server.url() + "/auth", 10, true, watch);
  requester->getAccessToken();
  watch.on = true;
  const std::vector<std::uint64_t>& reports = watch.reports;
  const bool& stuck = watch.stuck;
  activity.jobStarted("7");
  const auto started = clock.steadyNow();
  auto scope = activity.inDownload(100s);
  Params none;
  quonserver::testing::TempDir downloads;
  Document document = requester->getBounded(server.url() + "/documents/7", none, 100, 3,
                                            DownloadFolder(downloads.path()));
  EXPECT_EQ(document.size(), 160u * 1024);
  EXPECT_FALSE(stuck);
  ASSERT_GE(reports.size(), 8u);
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end())) << ::testing::PrintToString(reports);
  EXPECT_EQ(reports.back(), 160u * 1024);
  EXPECT_EQ(activity.describe(),
            "downloading job 7: 163840 bytes in " + std::to_string(20 * reports.size()) + " s");
  EXPECT_GE(clock.steadyNow() - started, 160s);
}

TEST_F(ServiceWireTest, HeadersAndBodyEachJustInsideTheTimeOutSucceed) {
  // 0.6 s to the headers and 0.6 s more to the body, with time-out 1: every wait is shorter
  // than the time-out though the reply takes longer.
  ScriptedReply late{200, "late but whole"};
  late.headersAfter = 600ms;
  late.bodyAfter = 600ms;
  service.replies["/late"] = {late};
  auto requester = makeRequester(server.url() + "/auth");
  requester->getAccessToken();
  Params none;
  Reply r = requester->get("/late", none, 1);
  ASSERT_TRUE(r.isBytes());
  EXPECT_EQ(r.bytes(), "late but whole");
}

TEST_F(ServiceWireTest, SilenceLongerThanTheTimeOutFails) {
  ScriptedReply noHeaders{200, "x"};
  noHeaders.headersAfter = 2500ms;
  ScriptedReply noBody{200, "x"};
  noBody.bodyAfter = 2500ms;
  service.replies["/noHeaders"] = {noHeaders};
  service.replies["/noBody"] = {noBody};
  auto requester = makeRequester(server.url() + "/auth");
  requester->getAccessToken();
  for (const std::string path : {"/noHeaders", "/noBody"}) {
    Params none;
    try {
      requester->get(path, none, 1);
      ADD_FAILURE() << path << " did not time out";
    } catch (const TransportError& e) {
      EXPECT_EQ(std::string(e.what()), server.url() + path + ": timed out after 1 s");
    }
  }
}

// The service's own endpoints are bounded as a whole like documents: a body below the least rate
// is a transport failure of that attempt, while a slow but steady body passes. The body bound is
// shortened to one second here. (Over-long header lines are sent by the sandbox: see the
// worker's wire tests.)
TEST_F(ServiceWireTest, RepliesAreBoundedAsAWhole) {
  struct Case {
    const char* path;
    ScriptedReply reply;
    std::string failure;  // empty: the reply comes back whole
  };
  ScriptedReply trickle{200, std::string(800, 'x')};
  trickle.trickle = 300ms;  // 100 bytes every 0.3 s
  ScriptedReply steady{200, std::string(16'000, 'x')};
  steady.trickle = 300ms;  // 2000 bytes every 0.3 s
  const std::vector<Case> cases = {
      {"/updjob", trickle, ": reply body slower than 1000 bytes/s over 1 s"},
      {"/describeSystem", steady, ""},
  };
  auto requester = std::make_unique<ServiceRequester>(
      state, server.url() + "/auth", "cid", "csecret", "rtok",
      std::make_unique<BeastTransport>(
          systemTime, true,
          ReplyDeadlines{.headers = std::nullopt, .minBytesPerSecond = 1000, .window = 1000ms}),
      clock);
  requester->getAccessToken();
  for (const auto& c : cases) {
    service.replies[c.path] = {c.reply};
    try {
      Reply r = requester->get(std::string(c.path) + "?sig=s3cret", 10);
      EXPECT_EQ(c.failure, "") << c.path << " came back";
      EXPECT_EQ(r.body(), c.reply.body) << c.path;
    } catch (const TransportError& e) {
      EXPECT_EQ(std::string(e.what()), server.url() + c.path + c.failure);
    }
  }
}

// The files of `folder` this process has open or mapped: a document's file stays mapped (as
// "... (deleted)") for as long as anything still holds the document, and no longer.
std::vector<std::string> openFilesIn(const std::filesystem::path& folder) {
  std::vector<std::string> open;
  const std::string prefix = folder.string() + "/";
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind(prefix, 0) == 0) open.push_back(target);
  }
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (auto at = line.find(prefix); at != std::string::npos) open.push_back(line.substr(at));
  }
  return open;
}

TEST_F(ServiceWireTest, ServiceRepliesBeyondTheCapFail) {
  // 4 MiB of zeros gzip to a few KiB; the cap here is 1 MiB.
  const std::string big(std::size_t{4} << 20, '0');
  service.replies["/quonJobList"] = {{200, big, {}, true}, {200, big}};
  auto requester = std::make_unique<ServiceRequester>(
      state, server.url() + "/auth", "cid", "csecret", "rtok",
      std::make_unique<BeastTransport>(systemTime), clock, 10, std::size_t{1} << 20);
  for (const char* how : {"gzip", "Content-Length"}) {
    try {
      requester->get("/quonJobList?sig=s3cret");
      ADD_FAILURE() << "a reply past the cap was accepted: " << how;
    } catch (const TransportError& e) {
      EXPECT_EQ(std::string(e.what()),
                server.url() + "/quonJobList: reply larger than 1048576 bytes once decoded");
    }
  }
  // A capped reply is still taken whole when it fits.
  service.replies["/quonJobList"] = {
      {200, std::string(std::size_t{1} << 20, ' ') + "[]", {}, true}};
  auto tight = std::make_unique<ServiceRequester>(
      state, server.url() + "/auth", "cid", "csecret", "rtok",
      std::make_unique<BeastTransport>(systemTime), clock, 10, (std::size_t{1} << 20) + 2);
  EXPECT_EQ(tight->get("/quonJobList").json(), nlohmann::json::array());
}

// Documents go into a file of the download folder, never into the service replies' cap; the
// folder's own bound counts decoded bytes, and a larger document leaves no file behind.
TEST_F(ServiceWireTest, DocumentsAreBoundOnlyByTheirFolder) {
  quonserver::testing::TempDir folder;
  const std::string big(std::size_t{4} << 20, '0');
  auto requester = std::make_unique<ServiceRequester>(
      state, server.url() + "/auth", "cid", "csecret", "rtok",
      std::make_unique<BeastTransport>(systemTime), clock, 10, std::size_t{1} << 20);
  Params none;
  service.replies["/doc"] = {{200, big, {}, true}};
  EXPECT_EQ(requester->getBounded("/doc", none, 10, 3, DownloadFolder(folder.path())).bytes(), big);

  const DownloadFolder bounded(folder.path(), big.size() - 1);
  for (bool gzip : {true, false}) {
    service.replies["/doc"] = {{200, big, {}, gzip}};
    try {
      requester->getBounded("/doc", none, 10, 3, bounded);
      ADD_FAILURE() << "a document past maxDocumentBytes was accepted, gzip " << gzip;
    } catch (const TransportError& e) {
      EXPECT_EQ(std::string(e.what()),
                server.url() + "/doc: document larger than 4194303 bytes once decoded");
    }
    EXPECT_THAT(openFilesIn(folder.path()), ::testing::IsEmpty());
  }
  service.replies["/doc"] = {{200, big.substr(1), {}, true}};
  EXPECT_EQ(requester->getBounded("/doc", none, 10, 3, bounded).size(), big.size() - 1);
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));  // a file has a name only for a moment
}

// A document is hashed as it arrives, decoded and without the body of a redirect on the way;
// past kBodyInMemoryUpTo its file stays open while the document is held and goes with it, up
// to that it never needs one.
TEST_F(ServiceWireTest, DocumentsComeWithTheDigestOfTheirDecodedBody) {
  quonserver::testing::TempDir folder;
  auto requester = makeRequester(server.url() + "/auth");
  Params none;
  for (std::size_t size :
       {std::size_t{300000}, kBodyInMemoryUpTo - 5, kBodyInMemoryUpTo - 4, std::size_t{12} << 20}) {
    std::string pdf = "%PDF-" + std::string(size, 'x');
    for (std::size_t i = 0; i < pdf.size(); i += 4096) pdf[i] = static_cast<char>(i / 4096);
    service.replies["/moved-doc"] = {{302, "see /doc", {{"Location", "/doc"}}}};
    service.replies["/doc"] = {{200, pdf, {}, true}};
    service.replies["/plain-doc"] = {{200, pdf}};
    for (const char* path : {"/moved-doc", "/plain-doc"}) {
      Document doc = requester->getBounded(path, none, 10, 3, DownloadFolder(folder.path()));
      EXPECT_EQ(doc.bytes(), pdf) << path;
      EXPECT_EQ(doc.sha256(), text::sha256Hex(pdf)) << path << " " << size;
      if (pdf.size() > kBodyInMemoryUpTo) {
        EXPECT_THAT(openFilesIn(folder.path()), ElementsAre(HasSubstr("(deleted)"))) << size;
      } else {
        EXPECT_THAT(openFilesIn(folder.path()), ::testing::IsEmpty()) << size;
      }
    }
    EXPECT_THAT(openFilesIn(folder.path()), ::testing::IsEmpty());
  }
}

// A document cut off mid-way fails; the next try starts its file afresh.
TEST_F(ServiceWireTest, ADocumentCutOffMidWayLeavesNothingBehind) {
  quonserver::testing::TempDir folder;
  // Eight pieces of 2 MiB, 1.5 s apart: the time-out strikes after the first.
  const std::string pdf(std::size_t{16} << 20, 'p');
  ScriptedReply cut{200, pdf};
  cut.trickle = 1500ms;
  service.replies["/doc"] = {cut, {200, "%PDF short"}};
  auto requester = makeRequester(server.url() + "/auth");
  Params none;
  try {
    requester->getBounded("/doc", none, 0.5, 3, DownloadFolder(folder.path()));
    FAIL() << "a stalled document did not time out";
  } catch (const TransportError& e) {
    EXPECT_EQ(std::string(e.what()), server.url() + "/doc: timed out after 0.5 s");
  }
  EXPECT_THAT(openFilesIn(folder.path()), ::testing::IsEmpty());
  Document doc = requester->getBounded("/doc", none, 10, 3, DownloadFolder(folder.path()));
  EXPECT_EQ(doc.bytes(), "%PDF short");
  EXPECT_EQ(doc.sha256(), text::sha256Hex("%PDF short"));
}

// Once the cancel hook says so, a document under way is abandoned at once, neither retried nor
// kept, and one not yet asked for is not asked for; the service's own replies are not cut.
TEST_F(ServiceWireTest, ACancelledDownloadEndsAtOnceAndLeavesServiceRepliesAlone) {
  quonserver::testing::TempDir folder;
  ScriptedReply slow{200, std::string(800, 'x')};
  slow.trickle = 300ms;  // eight pieces, 2.4 s in all
  service.replies["/doc"] = {slow};
  service.replies["/trickle"] = {slow};
  // Asks for the cancel as soon as the first piece of a reply has come.
  struct CancelOnFirstBytes : RelayObserver {
    void bytesReceived(std::uint64_t bytes) override {
      if (bytes > 0) cancel = true;
      last = bytes;
    }
    std::atomic<bool> cancel{false};
    std::atomic<std::uint64_t> last{0};
  } observer;
  auto requester = makeRequester(server.url() + "/auth", 10, true, observer);
  requester->cancelDownloadsWhen([&observer] { return observer.cancel.load(); });
  Params none;

  EXPECT_EQ(requester->get("/trickle", none, 10).bytes(), std::string(800, 'x'));

  observer.cancel = false;
  try {
    requester->getBounded("/doc", none, 10, 3, DownloadFolder(folder.path()));
    FAIL() << "a cancelled download ran to its end";
  } catch (const RequestCancelled& e) {
    EXPECT_EQ(std::string(e.what()), server.url() + "/doc: cancelled");
  }
  EXPECT_LT(observer.last.load(), 800u);
  EXPECT_THAT(openFilesIn(folder.path()), ::testing::IsEmpty());

  service.replies["/doc"] = {slow};
  EXPECT_THROW(requester->getBounded("/doc", none, 10, 3, DownloadFolder(folder.path())),
               RequestCancelled);
  EXPECT_EQ(service.replies["/doc"].size(), 1u);  // never asked for
}

// A folder that cannot take the document fails the download with the folder's name.
TEST_F(ServiceWireTest, AFolderThatCannotTakeTheDocumentIsNamed) {
  quonserver::testing::TempDir folder;
  auto requester = makeRequester(server.url() + "/auth");
  Params none;
  const std::string missing = (folder.path() / "gone").string();
  try {
    requester->getBounded("/doc", none, 10, 3, DownloadFolder(missing));
    FAIL() << "a document was kept in a missing folder";
  } catch (const DocumentFileError& e) {
    EXPECT_EQ(std::string(e.what()),
              missing + ": cannot create a file for the document: No such file or directory");
  }
}

TEST_F(ServiceWireTest, RedirectsKeepTheTokenOnlyOnTheSameHost) {
  const std::string other = server.localhostUrl();
  service.replies["/moved"] = {{302, "", {{"Location", "/landing?x=1"}}}};
  service.replies["/away"] = {{301, "", {{"Location", other + "/elsewhere"}}}};
  auto requester = makeRequester(server.url() + "/auth");
  requester->get("/moved");
  requester->get("/away");
  auto got = server.received();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[2].target, "/landing?x=1");
  EXPECT_EQ(got[2].header("authorization"), "Bearer tok1");
  EXPECT_EQ(got[4].target, "/elsewhere");
  EXPECT_EQ(got[4].header("host"), "localhost:" + std::to_string(server.port()));
  EXPECT_EQ(got[4].header("authorization"), "");

  // Same host, another port: also another origin.
  ScriptedHttpsServer second(*pki, [](const ReceivedRequest&) { return ScriptedReply{200, "[]"}; });
  service.replies["/port"] = {{302, "", {{"Location", second.url() + "/other-port"}}}};
  requester->get("/port");
  ASSERT_EQ(second.received().size(), 1u);
  EXPECT_EQ(second.received()[0].target, "/other-port");
  EXPECT_EQ(second.received()[0].header("authorization"), "");
}

TEST_F(ServiceWireTest, TokenPostRedirectedBy303BecomesGetAndBy307StaysPost) {
  service.replies["/auth"] = {{303, "", {{"Location", "/auth2"}}}};
  service.replies["/auth2"] = {{200, R"({"access_token":"via-get","expires_in":0})"}};
  auto requester = makeRequester(server.url() + "/auth");
  EXPECT_EQ(requester->getAccessToken(), "via-get");
  service.replies["/auth"] = {{307, "", {{"Location", "/auth3"}}}};
  service.replies["/auth3"] = {{200, R"({"access_token":"via-post","expires_in":0})"}};
  EXPECT_EQ(requester->getAccessToken(), "via-post");
  auto got = server.received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].method, "GET");
  EXPECT_EQ(got[1].body, "");
  EXPECT_EQ(got[3].method, "POST");
  EXPECT_EQ(got[3].body, got[2].body);
}

TEST_F(ServiceWireTest, NoCookiesCarriedBetweenRequests) {
  service.replies["/a"] = {{200, "[]", {{"Set-Cookie", "session=abc; Path=/"}}}};
  auto requester = makeRequester(server.url() + "/auth");
  requester->get("/a");
  requester->get("/b");
  auto got = server.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].header("cookie"), "");
}

TEST_F(ServiceWireTest, ConnectionsAreReusedUnlessTurnedOff) {
  auto reusing = makeRequester(server.url() + "/auth");
  for (int i = 0; i < 3; ++i) reusing->get("/x");
  EXPECT_EQ(server.connections(), 1);
  auto fresh = makeRequester(server.url() + "/auth", 10, false);
  for (int i = 0; i < 3; ++i) fresh->get("/x");
  EXPECT_EQ(server.connections(), 1 + 4);  // one token request and three GETs
}

// A name lookup that does not answer (a resolver gone quiet) holds a request no longer than its
// time-out, and a cancel ends it at once; the lookup is left to finish alone, and the next
// request looks the name up afresh.
TEST_F(ServiceWireTest, AHangingNameLookupEndsWithTheTimeOutOrTheCancel) {
  auto answered = std::make_shared<Event>();
  HostLookup held = [answered](const std::string&) {
    answered->wait();
    return std::vector<std::string>{"127.0.0.1"};
  };
  // Should the transport wait for the lookup after all, the answer comes late and each request
  // below succeeds instead of failing as it must.
  std::thread latest([this, answered] {
    answered->waitFor(systemTime, quonserver::time::Seconds(30));
    answered->set();
  });
  BeastTransport transport(systemTime, true, {}, net::processEnvironment(), held);
  const std::string url = server.localhostUrl() + "/x";
  const std::string caFile = pki->caFile().string();
  EXPECT_EQ(transport.perform({.url = url, .timeout = 500ms, .caFile = caFile}).error,
            "timed out after 0.5 s");
  std::atomic<bool> cancel{false};
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(200ms);
    cancel = true;
  });
  HttpResponse cancelled =
      transport.perform({.url = url, .caFile = caFile, .cancelled = [&] { return cancel.load(); }});
  canceller.join();
  EXPECT_EQ(cancelled.error, "cancelled");
  EXPECT_TRUE(cancelled.cancelled);
  answered->set();
  latest.join();
  EXPECT_EQ(transport.perform({.url = url, .caFile = caFile}).status, 200);
  EXPECT_EQ(server.received().size(), 1u);  // the two before never reached it
}

// A server that closes a kept connection while it is idle (as every server does after its
// keep-alive time) costs the next request nothing but a new connection.
TEST_F(ServiceWireTest, AKeptConnectionTheServerClosedIsReplacedUnnoticed) {
  ScriptedReply closing{200, "[]"};
  closing.closeAfter = true;
  service.replies["/a"] = {closing};
  auto requester = makeRequester(server.url() + "/auth");
  requester->get("/a");
  std::this_thread::sleep_for(50ms);  // the close reaches the client first
  service.replies["/updjob"] = {{200, R"({"ok":true})"}};
  EXPECT_EQ(requester->get("/updjob").json()["ok"], true);
  auto got = server.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].target, "/updjob?output=json");
  EXPECT_EQ(got[2].connection, 2);
}

// Cookies a redirect sets go with the rest of its chain, to the host that set them only, and
// are forgotten with the request.
TEST_F(ServiceWireTest, CookiesOfARedirectChainGoOnlyToTheHostThatSetThem) {
  const std::string other = server.localhostUrl();
  service.replies["/login"] = {
      {302, "", {{"Location", "/landing"}, {"Set-Cookie", "session=abc; Path=/; Secure"}}}};
  service.replies["/landing"] = {
      {302, "", {{"Location", other + "/away"}, {"Set-Cookie", "lang=en"}}}};
  service.replies["/away"] = {{302, "", {{"Location", server.url() + "/back"}}}};
  auto requester = makeRequester(server.url() + "/auth");
  requester->get("/login");
  requester->get("/after");
  auto got = server.received();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[1].header("cookie"), "");
  EXPECT_EQ(got[2].header("cookie"), "session=abc");
  EXPECT_EQ(got[3].target, "/away");
  EXPECT_EQ(got[3].header("cookie"), "");
  EXPECT_EQ(got[4].target, "/back");
  EXPECT_EQ(got[4].header("cookie"), "session=abc; lang=en");
  EXPECT_EQ(got[5].header("cookie"), "");
}

// A token with a line break would otherwise add a header of the service's choosing to every
// request: the request fails before anything is sent.
TEST_F(ServiceWireTest, HeaderValuesWithLineBreaksAreNotSent) {
  service.replies["/auth"] = {
      {200, R"({"access_token":"tok\r\nX-Injected: 1","expires_in":3600})"}};
  auto requester = makeRequester(server.url() + "/auth");
  try {
    requester->get("/x");
    FAIL() << "a header with a line break was sent";
  } catch (const TransportError& e) {
    EXPECT_EQ(std::string(e.what()),
              server.url() + "/x: the Authorization header holds a line break");
  }
  ASSERT_EQ(server.received().size(), 1u);
}

// Neither the access token nor the push token may reach any log output, whichever path the
// client takes: refused token requests, 401s, decoded replies, links carrying a token.
TEST_F(ServiceWireTest, SecretsNeverReachTheLogs) {
  const std::string accessSecret = "AT-9f8e7d6c5b4a";
  const std::string pushSecret = "PUSH-1a2b3c4d5e6f";
  service.accessToken = accessSecret;
  service.replies["/auth"] = {{503, R"({"error":"busy","access_token":")" + accessSecret + "\"}"}};
  service.replies["/getQuonToken"] = {{401, ""},
                                      {200, R"({"id":"u1","token":")" + pushSecret + "\"}"}};
  service.replies["/nested"] = {
      {200, R"([{"access_token":")" + accessSecret + R"(","x":{"token":")" + pushSecret + "\"}}]"}};
  state.logger.rebind(logging::getLogger());
  testing::RecordLogs rootLogs(logging::getLogger());
  testing::RecordLogs moduleLogs(logging::getLogger("quonserver"));
  auto requester = makeRequester(server.url() + "/auth");
  Reply token = requester->get("/getQuonToken");
  ASSERT_EQ(token.json()["token"], pushSecret);
  requester->get("/nested");
  Params none;
  requester->get(server.url() + "/doc.pdf?token=" + pushSecret, none, 100);
  std::string failure;
  try {
    requester->get("https://127.0.0.1:" + std::to_string(wire::closedPort()) +
                   "/x?access_token=" + accessSecret);
  } catch (const TransportError& e) {
    failure = e.what();
  }

  auto messages = rootLogs->messages();
  auto more = moduleLogs->messages();
  messages.insert(messages.end(), more.begin(), more.end());
  messages.push_back(failure);
  ASSERT_GE(messages.size(), 10u);
  for (const auto& m : messages) {
    EXPECT_THAT(m, Not(HasSubstr(accessSecret)));
    EXPECT_THAT(m, Not(HasSubstr(pushSecret)));
  }
  EXPECT_THAT(rootLogs->messages(), ::testing::Contains("{u'id': u'u1', u'token': u'***'}"));
}

}  // namespace
}  // namespace quonserver::service
