// SPDX-License-Identifier: Apache-2.0
// The job worker against a scripted service and sender: the order of everything it does, how it
// reads odd job lists and documents, how events wake it, and how it survives each failure.
#include "quonserver/worker/quon_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <thread>

#include "tests/support/recording_handler.h"
#include "tests/support/worker_fakes.h"

namespace quonserver::testing {
namespace {

using nlohmann::json;
using service::Reply;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Every step of one job whose document arrives and is accepted.
std::vector<std::string> wholeJob(const json& id, const std::string& href) {
  return {update(id, "Downloading QUON"), download(href), update(id, "Sending QUON"),
          processPdf("%PDF " + href), update(id, "Done QUON")};
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class QuonThreadTest : public ::testing::Test {
 protected:
  // Runs the worker on this thread until the script ends (or the worker gives up).
  void run() {
    try {
      QuonThread(state, service, recordingDependencies(trace, sender, whileIdle, time));
      returned = true;
    } catch (const EndOfScript&) {
    }
  }

  std::vector<std::string> recordsAt(int level) { return logs->messagesAt(level); }

  ModuleState state;
  time::SimulatedTime time;
  Trace trace;
  ScriptedService service{trace};
  SenderScript sender;
  std::function<void()> whileIdle;
  RecordLogs logs{*state.logger};
  bool returned = false;
};

TEST_F(QuonThreadTest, DrainsPendingJobsInOrderThenDeactivatesAndWaits) {
  // Ids keep their JSON type on the wire; links are used as given, path or absolute.
  service.addList(json{job(7, "/documents/7"), job("x7", "https://127.0.0.1:9/d/x7"),
                       job(2.5, "/documents/2.5")});
  service.addList(json::array());
  run();

  EXPECT_THAT(trace.lines(), ElementsAreArray(concat({{kCreated, fetchList()},
                                                      wholeJob(7, "/documents/7"),
                                                      wholeJob("x7", "https://127.0.0.1:9/d/x7"),
                                                      wholeJob(2.5, "/documents/2.5"),
                                                      {fetchList(), deactivate(), waitIdle()}})));
  EXPECT_THAT(recordsAt(logging::ERROR), IsEmpty());
  EXPECT_FALSE(returned);
}

TEST_F(QuonThreadTest, SenderGetsThePortValueUnchanged) {
  for (const json& port :
       {json("spool"), json(9100), json(9100.5), json{{"host", "printer"}, {"port", 9100}}}) {
    Trace ownTrace;
    ScriptedService ownService(ownTrace);
    ownService.addList(json::array());
    std::function<void()> idle;
    time::SimulatedTime ownTime;
    WorkerDependencies deps = recordingDependencies(ownTrace, sender, idle, ownTime);
    deps.senderPort = port;
    EXPECT_THROW(QuonThread(state, ownService, deps), EndOfScript);
    ASSERT_FALSE(ownTrace.lines().empty());
    EXPECT_EQ(ownTrace.lines().front(), "create " + port.dump());
  }
}

// The device is asked after each hand-over; while it shows a problem also before the worker
// releases it and once a minute of the wait; once it is fine, an idle worker asks nothing.
TEST_F(QuonThreadTest, DeviceIsAskedAfterHandOversAndWhileTroubledOnly) {
  std::deque<DeviceState> answers = {{"stopped", {"media-empty-error"}, "Load paper"},
                                     {"stopped", {"media-empty-error"}, "Load paper"},
                                     {"idle", {}, ""}};
  sender.device = [&]() -> std::optional<DeviceState> {
    auto next = answers.front();
    answers.pop_front();
    return next;
  };
  std::vector<std::string> reported;
  service.addList(json::array({job(1, "/documents/1")}));
  service.addList(json::array());
  WorkerDependencies deps = recordingDependencies(trace, sender, whileIdle, time);
  deps.deviceStateReported = [&](const DeviceState& s) { reported.push_back(s.state); };
  EXPECT_THROW(QuonThread(state, service, deps), EndOfScript);

  EXPECT_THAT(
      trace.lines(),
      ElementsAreArray({std::string(kCreated), fetchList(), update(1, "Downloading QUON"),
                        download("/documents/1"), update(1, "Sending QUON"),
                        processPdf("%PDF /documents/1"), std::string("deviceState"),
                        update(1, "Done QUON"), fetchList(), std::string("deviceState"),
                        deactivate(), waitTimed(60), std::string("deviceState"), waitIdle()}));
  EXPECT_THAT(reported, ElementsAre("stopped", "stopped", "idle"));
}

// A device that cannot be asked shows as unreachable, with the sender's message.
TEST_F(QuonThreadTest, ADeviceThatCannotBeAskedIsUnreachable) {
  sender.device = []() -> std::optional<DeviceState> {
    throw std::runtime_error("cannot reach the printer");
  };
  std::vector<DeviceState> reported;
  service.addList(json::array({job(1, "/documents/1")}));
  WorkerDependencies deps = recordingDependencies(trace, sender, whileIdle, time);
  deps.deviceStateReported = [&](const DeviceState& s) { reported.push_back(s); };
  whileIdle = [&] { throw EndOfScript{}; };
  EXPECT_THROW(QuonThread(state, service, deps), EndOfScript);
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.front(), (DeviceState{"unreachable", {}, "cannot reach the printer"}));
}

// What each kind of job list reply leads to. Only length 0 means "no jobs"; anything else that
// is not an array is an error followed by the pause and a new pass.
struct ListCase {
  std::string name;
  Reply reply;
  std::vector<std::string> trace;                // after the sender was created
  std::vector<std::vector<std::string>> errors;  // fragments each ERROR record holds
};

void PrintTo(const ListCase& c, std::ostream* os) {
  *os << c.name;
}

class ListReplyTest : public QuonThreadTest, public ::testing::WithParamInterface<ListCase> {};

const std::vector<std::string> kIdle = {fetchList(), deactivate(), waitIdle()};
const std::vector<std::string> kRejected = {fetchList(), pause(10), fetchList()};

std::vector<ListCase> listCases() {
  return {
      {"EmptyArray", Reply::fromJson(json::array()), kIdle, {}},
      {"EmptyObject", Reply::fromJson(json::object()), kIdle, {}},
      {"EmptyBody", Reply::fromBytes(""), kIdle, {}},
      {"EmptyString", Reply::fromJson(""), kIdle, {}},
      {"Null", Reply::fromJson(nullptr), kRejected, {{"NoneType", "not a list of jobs"}}},
      {"Zero", Reply::fromJson(0), kRejected, {{"int", "not a list of jobs"}}},
      {"Number", Reply::fromJson(5), kRejected, {{"int", "5"}}},
      {"True", Reply::fromJson(true), kRejected, {{"bool"}}},
      {"NonEmptyObject",
       Reply::fromJson({{"id", 1}, {"href", "/documents/1"}}),
       kRejected,
       {{"dict", "/documents/1"}}},
      {"String", Reply::fromJson("busy"), kRejected, {{"unicode", "busy"}}},
      // Bytes that are not text are escaped in the log.
      {"BinaryBody",
       Reply::fromBytes("\xff\x01<html>busy</html>"),
       kRejected,
       {{"str", R"('\xff\x01<html>busy</html>')"}}},
      {"ArrayOfNumbers",
       Reply::fromJson({1, 2}),
       kRejected,
       {{"job 1 of 2", "not an object"}, {"job 2 of 2", "not an object"}}},
      // No "id": skipped before any update. No usable "href": "Downloading QUON" was sent.
      // The good job after them is still handled, and the pass ends with the pause.
      {"JobsMissingMembers",
       Reply::fromJson({{{"href", "/documents/1"}},
                        {{"id", 2}},
                        {{"id", 3}, {"href", 4}},
                        job(4, "/documents/4")}),
       concat({{fetchList(), update(2, "Downloading QUON"), update(3, "Downloading QUON")},
               wholeJob(4, "/documents/4"),
               {pause(10), fetchList()}}),
       {{"job 1 of 4", "no \"id\""},
        {"job 2 of 4", "job 2 has no \"href\""},
        {"job 3 of 4", "\"href\" of job 3 is not a string"}}},
  };
}

TEST_P(ListReplyTest, LeadsToTheExpectedSteps) {
  service.addList(GetParam().reply);
  run();

  std::vector<std::string> expected{kCreated};
  expected.insert(expected.end(), GetParam().trace.begin(), GetParam().trace.end());
  EXPECT_THAT(trace.lines(), ElementsAreArray(expected));

  auto errors = recordsAt(logging::ERROR);
  ASSERT_EQ(errors.size(), GetParam().errors.size()) << ::testing::PrintToString(errors);
  for (std::size_t i = 0; i < errors.size(); ++i) {
    for (const auto& fragment : GetParam().errors[i]) EXPECT_THAT(errors[i], HasSubstr(fragment));
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, ListReplyTest, ::testing::ValuesIn(listCases()),
                         [](const auto& info) { return info.param.name; });

// What reaches the sender for each kind of document reply; nothing for an empty one.
struct DocumentCase {
  std::string name;
  Reply reply;
  std::optional<std::string> handedOver;
};

void PrintTo(const DocumentCase& c, std::ostream* os) {
  *os << c.name;
}

class DocumentReplyTest : public QuonThreadTest,
                          public ::testing::WithParamInterface<DocumentCase> {};

std::vector<DocumentCase> documentCases() {
  using namespace std::string_literals;
  return {
      {"EmptyBody", Reply::fromBytes(""), std::nullopt},
      {"EmptyArray", Reply::fromJson(json::array()), std::nullopt},
      {"EmptyObject", Reply::fromJson(json::object()), std::nullopt},
      {"EmptyString", Reply::fromJson(""), std::nullopt},
      {"Zero", Reply::fromJson(0), std::nullopt},
      {"ZeroFloat", Reply::fromJson(0.0), std::nullopt},
      {"False", Reply::fromJson(false), std::nullopt},
      {"Null", Reply::fromJson(nullptr), std::nullopt},
      {"BinaryBody", Reply::fromBytes("%PDF-1.4\n\0\xff\xfe%%EOF"s), "%PDF-1.4\n\0\xff\xfe%%EOF"s},
      {"JsonObject", Reply::fromJson({{"a", 1}}), R"({"a":1})"},
      {"JsonString", Reply::fromJson("text"), R"("text")"},
      // A body that parses as JSON still goes over as the bytes that came.
      {"JsonSpelling", Reply::fromBytes(R"({ "a" : 1.0 })"), R"({ "a" : 1.0 })"},
      {"HugeNumber", Reply::fromBytes("12345678901234567890123"), "12345678901234567890123"},
  };
}

TEST_P(DocumentReplyTest, HandsOverOnlyNonEmptyDocuments) {
  service.addList(json{job(1, "/documents/1"), job(2, "/documents/2")});
  service.setDocument("/documents/1", GetParam().reply);
  run();

  std::vector<std::string> first = {update(1, "Downloading QUON"), download("/documents/1")};
  if (GetParam().handedOver) {
    first.insert(first.end(), {update(1, "Sending QUON"), processPdf(*GetParam().handedOver),
                               update(1, "Done QUON")});
  }
  // An empty document is no failure: the next job follows, then the next fetch without a pause.
  EXPECT_THAT(trace.lines(),
              ElementsAreArray(concat(
                  {{kCreated, fetchList()}, first, wholeJob(2, "/documents/2"), {fetchList()}})));
  EXPECT_THAT(recordsAt(logging::ERROR), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Documents, DocumentReplyTest, ::testing::ValuesIn(documentCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(QuonThreadTest, EventsDuringAPassCauseExactlyOneMoreFetch) {
  service.addList(json{job(1, "/documents/1"), job(2, "/documents/2")});
  service.addList(json::array());
  service.beforeCall(2, [this] {  // the first download
    state.quonEvent.set();
    state.quonEvent.set();
  });
  service.beforeCall(8, [this] { state.quonEvent.set(); });  // the last "Done QUON"
  run();

  // The second pass cleared the flag, so its wait blocks.
  EXPECT_THAT(trace.lines(), ElementsAreArray(concat({{kCreated, fetchList()},
                                                      wholeJob(1, "/documents/1"),
                                                      wholeJob(2, "/documents/2"),
                                                      {fetchList(), deactivate(), waitIdle()}})));
}

TEST_F(QuonThreadTest, EventBetweenClearingAndWaitingIsNotLost) {
  service.addList(json::array());
  service.addList(json::array());
  service.beforeCall(0,
                     [this] { state.quonEvent.set(); });  // arrives while the list is being fetched
  run();

  EXPECT_THAT(trace.lines(), ElementsAre(kCreated, fetchList(), deactivate(), waitAlreadySet(),
                                         fetchList(), deactivate(), waitIdle()));
}

TEST_F(QuonThreadTest, TenEventsWhileIdleCauseOnePass) {
  service.addList(json::array());
  service.addList(json::array());
  service.addList(
      json::array({job(1, "/documents/1")}));  // only reached by a second, spurious pass
  whileIdle = [this] {
    for (int i = 0; i < 10; ++i) state.quonEvent.set();
  };
  run();

  EXPECT_THAT(trace.lines(), ElementsAre(kCreated, fetchList(), deactivate(), waitIdle(),
                                         fetchList(), deactivate(), waitIdle()));
}

TEST_F(QuonThreadTest, EventFromAnotherThreadWakesTheIdleWorker) {
  service.addList(json::array());
  service.addList(json::array({job(1, "/documents/1")}));
  service.addList(json::array());
  WorkerDependencies deps = recordingDependencies(trace, sender, whileIdle, time);
  time::SimulatedTime waitsForReal;  // skips nothing: the worker blocks on the flag itself
  deps.time = &waitsForReal;
  std::thread worker([&] {
    try {
      QuonThread(state, service, deps);
    } catch (const EndOfScript&) {
    }
  });
  auto finish = [&] {
    service.endNow();
    state.quonEvent.set();
    worker.join();
  };

  if (!trace.waitForCount(deactivate(), 1)) {
    finish();
    FAIL() << "the worker never went idle";
  }
  state.quonEvent.set();
  bool idleAgain = trace.waitForCount(deactivate(), 2);
  finish();
  ASSERT_TRUE(idleAgain) << "the event did not wake the worker";

  EXPECT_THAT(trace.lines(),
              ElementsAreArray(concat({{kCreated, fetchList(), deactivate(), fetchList()},
                                       wholeJob(1, "/documents/1"),
                                       {fetchList(), deactivate(), fetchList()}})));
}

// A failing request ends the pass: one ERROR naming the step, the pause, then a new pass that
// clears quonEvent and lists the unfinished job again.
struct RequestFailureCase {
  std::string name;
  std::size_t failingCall;
  std::function<void()> failure;
  std::vector<std::string> before;  // the calls up to and including the failing one
  std::string step;
};

void PrintTo(const RequestFailureCase& c, std::ostream* os) {
  *os << c.name;
}

class RequestFailureTest : public QuonThreadTest,
                           public ::testing::WithParamInterface<RequestFailureCase> {};

std::vector<RequestFailureCase> requestFailureCases() {
  auto refused = [] { throw std::runtime_error("connection refused"); };
  std::vector<std::string> job1 = wholeJob(1, "/documents/1");
  auto upTo = [&](std::size_t n) {
    return concat({{fetchList()}, std::vector<std::string>(job1.begin(), job1.begin() + n)});
  };
  return {
      {"ListFetch", 0, refused, upTo(0), "fetching the job list"},
      {"TokenReply", 0,
       [] { throw std::invalid_argument("https://svc/auth: reply has no \"access_token\""); },
       upTo(0), "fetching the job list"},
      {"DownloadingUpdate", 1, refused, upTo(1), "reporting \"Downloading QUON\" for job 1"},
      {"Download", 2, refused, upTo(2), "downloading job 1"},
      // The token ran out before the document and the token endpoint is down: the service's
      // failure, not the job's.
      {"DownloadsToken", 2,
       [] {
         throw service::TransportError(service::Endpoint::token,
                                       "https://svc/auth: Couldn't connect to server");
       },
       upTo(2), "downloading job 1: https://svc/auth: Couldn't connect"},
      {"SendingUpdate", 3, refused, upTo(3), "reporting \"Sending QUON\" for job 1"},
      {"DoneUpdate", 4, refused, upTo(5), "reporting \"Done QUON\" for job 1"},
  };
}

TEST_P(RequestFailureTest, LogsPausesAndStartsANewPass) {
  service.addList(json::array({job(1, "/documents/1")}));
  // A failed list fetch consumed no list; otherwise the service lists the unfinished job again.
  if (GetParam().failingCall != 0) service.addList(json::array({job(1, "/documents/1")}));
  service.addList(json::array());
  service.beforeCall(GetParam().failingCall, [this, failure = GetParam().failure] {
    state.quonEvent.set();  // must not survive into the next pass
    failure();
  });
  run();

  std::vector<std::string> expected = concat({{kCreated}, GetParam().before, {pause(10)}});
  expected = concat({expected,
                     {fetchList()},
                     wholeJob(1, "/documents/1"),
                     {fetchList(), deactivate(), waitIdle()}});
  EXPECT_THAT(trace.lines(), ElementsAreArray(expected));

  auto errors = recordsAt(logging::ERROR);
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_THAT(errors[0], HasSubstr(GetParam().step));
  EXPECT_THAT(errors[0], HasSubstr("10 s"));
}

INSTANTIATE_TEST_SUITE_P(Steps, RequestFailureTest, ::testing::ValuesIn(requestFailureCases()),
                         [](const auto& info) { return info.param.name; });

// A job that cannot be handled fails alone: one ERROR naming its id, the good job behind it is
// delivered in the same pass, the pass ends with the pause, and the bad job is tried again.
struct BadJobCase {
  std::string name;
  json job;
  std::function<void(ScriptedService&)> script;
  std::vector<std::string> attempt;  // the bad job's calls in one pass
  std::string reason;                // in its ERROR record; empty: it was delivered after all
};

void PrintTo(const BadJobCase& c, std::ostream* os) {
  *os << c.name;
}

class BadJobTest : public QuonThreadTest, public ::testing::WithParamInterface<BadJobCase> {};

const std::string kSigned = "https://user:pw@cdn.test/d/1?sig=s3cret";

std::vector<BadJobCase> badJobCases() {
  auto failsWith = [](std::string href, std::string error) {
    return [href, error](ScriptedService& s) {
      s.setDocumentFailure(href, [error]() -> Reply {
        throw service::TransportError(service::Endpoint::requested, error);
      });
    };
  };
  const std::vector<std::string> tried = {update(1, "Downloading QUON"), download(kSigned)};
  return {
      {"Unfetchable", job(1, kSigned),
       failsWith(kSigned, "https://cdn.test/d/1: Couldn't connect to server"), tried,
       "Couldn't connect to server"},
      {"UnsupportedScheme",
       job(1, "mailto:ops@example.test"),
       failsWith("mailto:ops@example.test", "mailto:ops@example.test: Unsupported protocol"),
       {update(1, "Downloading QUON"), download("mailto:ops@example.test")},
       "Unsupported protocol"},
      {"RedirectToFile", job(1, kSigned),
       failsWith(kSigned, "https://cdn.test/d/1: Protocol \"file\" not supported"), tried,
       "\"file\" not supported"},
      {"NotFoundForever", job(1, kSigned),
       [](ScriptedService& s) {
         s.setDocumentStatuses(kSigned, {ScriptedService::kStatusForever});
       },
       concat({tried, {download(kSigned), download(kSigned)}}), "status 404 after 3 tries"},
      {"IdIsAnObject",
       job(json{{"n", 1}}, "/documents/o"),
       [](ScriptedService&) {},
       {},
       "cannot be sent as a query value"},
      {"IdIsAnArray",
       job(json{1, 2}, "/documents/a"),
       [](ScriptedService&) {},
       {},
       "cannot be sent as a query value"},
  };
}

TEST_P(BadJobTest, FailsAloneAndIsTriedAgainOnTheNextPass) {
  const BadJobCase& c = GetParam();
  service.addList(json{c.job, job(2, "/documents/2")});
  service.addList(json::array({c.job}));
  service.addList(json::array());
  c.script(service);
  run();

  EXPECT_THAT(trace.lines(),
              ElementsAreArray(concat({{kCreated, fetchList()},
                                       c.attempt,
                                       wholeJob(2, "/documents/2"),
                                       {pause(10), fetchList()},
                                       c.attempt,
                                       {pause(10), fetchList(), deactivate(), waitIdle()}})));
  auto errors = recordsAt(logging::ERROR);
  ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(errors);
  for (const auto& e : errors) {
    EXPECT_THAT(e, HasSubstr("Job " + c.job.at("id").dump() + " failed"));
    EXPECT_THAT(e, HasSubstr(c.reason));
    EXPECT_THAT(e, ::testing::Not(HasSubstr("s3cret")));
    EXPECT_THAT(e, ::testing::Not(HasSubstr(":pw@")));
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, BadJobTest, ::testing::ValuesIn(badJobCases()),
                         [](const auto& info) { return info.param.name; });

// A job the worker cannot handle is named in its record, but nothing secret in it is: not a
// password in a link of any shape, not a signed query, not a secret-named member.
struct SecretJobCase {
  std::string name;
  json job;
  std::string shown;  // how its record shows the job
};

void PrintTo(const SecretJobCase& c, std::ostream* os) {
  *os << c.name;
}

class SecretBearingJobTest : public QuonThreadTest,
                             public ::testing::WithParamInterface<SecretJobCase> {};

const std::string kSecretLink = "https://user:pw-PASS@cdn.test/d/1?sig=sg-SIG#token=tk-SECRET";

std::vector<SecretJobCase> secretJobCases() {
  return {
      {"BareUrlString", kSecretLink, "it is not an object: u'https://cdn.test/d/1'"},
      {"BareStringWithoutSlashes", "user:pw-PASS@cdn.test/d?sig=sg-SIG",
       "it is not an object: u'cdn.test/d'"},
      {"Array", json::array({kSecretLink, {{"password", "pw-PASS"}}}),
       "it is not an object: [u'https://cdn.test/d/1', {u'password': u'***'}]"},
      {"NoId",
       {{"href", "user:pw-PASS@cdn.test/d?sig=sg-SIG"}, {"refreshToken", "tk-SECRET"}},
       "it has no \"id\": {u'href': u'cdn.test/d', u'refreshToken': u'***'}"},
      {"LinkAsAMemberName",
       {{"https://user:pw-PASS@cdn.test/d/1?sig=sg-SIG&n=1", 1}},
       "it has no \"id\": {u'https://cdn.test/d/1': 1}"},
      {"ObjectHref",
       {{"id", 1}, {"href", {{"url", kSecretLink}, {"Password", "pw-PASS"}, {"sig", "sg-SIG"}}}},
       "the \"href\" of job 1 is not a string: {u'Password': u'***', u'sig': u'***', "
       "u'url': u'https://cdn.test/d/1'}"},
  };
}

TEST_P(SecretBearingJobTest, RecordNamesTheJobWithoutItsSecrets) {
  service.addList(json::array({GetParam().job}));
  run();

  auto errors = recordsAt(logging::ERROR);
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_THAT(errors[0], HasSubstr(GetParam().shown));
  for (const auto& record : logs->messages()) {
    for (const char* secret : {"pw-PASS", "sg-SIG", "tk-SECRET"})
      EXPECT_THAT(record, ::testing::Not(HasSubstr(secret)));
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, SecretBearingJobTest, ::testing::ValuesIn(secretJobCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(QuonThreadTest, DocumentThatRecoversWithinItsTriesIsDeliveredInTheSamePass) {
  service.addList(json{job(1, "/documents/1"), job(2, "/documents/2")});
  service.addList(json::array());
  service.setDocumentStatuses("/documents/1", {503, 503});
  run();

  EXPECT_THAT(trace.lines(),
              ElementsAreArray(concat(
                  {{kCreated, fetchList(), update(1, "Downloading QUON"), download("/documents/1"),
                    download("/documents/1"), download("/documents/1"), update(1, "Sending QUON"),
                    processPdf("%PDF /documents/1"), update(1, "Done QUON")},
                   wholeJob(2, "/documents/2"),
                   {fetchList(), deactivate(), waitIdle()}})));
  EXPECT_THAT(recordsAt(logging::ERROR), IsEmpty());
}

TEST_F(QuonThreadTest, IdsBeyond64BitsGoBackWithTheirDigits) {
  const std::string big = "123456789012345678901234567890";
  // Before and after it: ids the decoder holds exactly stay JSON numbers; a nested "id" and a
  // repeated key do not confuse which job's id is which.
  service.addList(Reply::fromBytes(R"([{"id": 7, "href": "/d/7"},
    {"href": "/d/big", "meta": {"id": 99999999999999999999999}, "id": )" +
                                   big +
                                   R"(},
    {"id": 99999999999999999999, "id": 8, "href": "/d/8"}])"));
  service.addList(json::array());
  run();

  EXPECT_THAT(trace.lines(), ElementsAreArray(concat({{kCreated, fetchList()},
                                                      wholeJob(7, "/d/7"),
                                                      wholeJob(big, "/d/big"),
                                                      wholeJob(8, "/d/8"),
                                                      {fetchList(), deactivate(), waitIdle()}})));
}

TEST_F(QuonThreadTest, SenderIsToldEachJobsIdAsItsJsonText) {
  // What the sender recognises a job by: the id's JSON text, a huge integer with its digits.
  service.addList(Reply::fromBytes(R"([{"id": 7, "href": "/d/1"}, {"id": "x\"7", "href": "/d/2"},
    {"id": 2.5, "href": "/d/3"}, {"id": 123456789012345678901234567890, "href": "/d/4"}])"));
  service.addList(json::array());
  run();
  EXPECT_THAT(sender.jobIds,
              ElementsAre("7", R"("x\"7")", "2.5", "123456789012345678901234567890"));
}

TEST_F(QuonThreadTest, PassThatOnlyMetEmptyDocumentsPausesBeforeTheNextFetch) {
  service.addList(json::array({job(1, "/documents/1")}));
  service.addList(json::array({job(1, "/documents/1")}));
  service.addList(json::array());
  service.setDocument("/documents/1", Reply::fromBytes(""));
  run();

  const std::vector<std::string> empty = {update(1, "Downloading QUON"), download("/documents/1")};
  EXPECT_THAT(trace.lines(),
              ElementsAreArray(concat({{kCreated, fetchList()},
                                       empty,
                                       {pause(10), fetchList()},
                                       empty,
                                       {pause(10), fetchList(), deactivate(), waitIdle()}})));
}

TEST_F(QuonThreadTest, RecordsOfSkippedJobsAreCappedWithOneSummary) {
  json jobs = json::array();
  for (int i = 0; i < 25; ++i) jobs.push_back({{"href", kSigned}});
  service.addList(jobs);
  service.addList(json::array());
  run();

  auto errors = recordsAt(logging::ERROR);
  ASSERT_EQ(errors.size(), 21u) << ::testing::PrintToString(errors);
  EXPECT_THAT(errors[19], HasSubstr("job 20 of 25"));
  EXPECT_THAT(errors[20], HasSubstr("5 more jobs"));
  for (const auto& e : errors) {
    EXPECT_THAT(e, ::testing::Not(HasSubstr("s3cret")));
    EXPECT_THAT(e, ::testing::Not(HasSubstr(":pw@")));
  }
  EXPECT_THAT(errors[0], HasSubstr("https://cdn.test/d/1"));
}

TEST_F(QuonThreadTest, SenderFailureSkipsDoneAndPausesAfterThePass) {
  service.addList(json{job(1, "/documents/1"), job(2, "/documents/2")});
  service.addList(json::array());
  sender.failOn = {"%PDF /documents/1"};
  run();

  EXPECT_THAT(trace.lines(),
              ElementsAreArray(concat(
                  {{kCreated, fetchList(), update(1, "Downloading QUON"), download("/documents/1"),
                    update(1, "Sending QUON"), processPdf("%PDF /documents/1")},
                   wholeJob(2, "/documents/2"),
                   {pause(10), fetchList(), deactivate(), waitIdle()}})));
  auto errors = recordsAt(logging::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("job 1"));
  EXPECT_THAT(errors[0], HasSubstr("paper jam"));
}

TEST_F(QuonThreadTest, DeactivateFailureIsLoggedAndTheWorkerStillWaits) {
  service.addList(json::array());
  sender.deactivateFails = true;
  run();

  EXPECT_THAT(trace.lines(), ElementsAre(kCreated, fetchList(), deactivate(), waitIdle()));
  auto errors = recordsAt(logging::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("device unplugged"));
}

TEST_F(QuonThreadTest, SenderThatCannotBeCreatedStopsTheRelay) {
  sender.createFailure = "spool: No such file or directory";
  run();

  EXPECT_TRUE(returned);
  EXPECT_THAT(trace.lines(), ElementsAre(kCreated, "requestStop 1"));
  auto critical = recordsAt(logging::CRITICAL);
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_THAT(critical[0], HasSubstr("spool: No such file or directory"));
}

// Captures the thread name of every record, which RecordingHandler does not keep.
class ThreadNames : public logging::Handler {
 public:
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    return names_;
  }

 protected:
  void emit(const logging::LogRecord& record) override {
    std::lock_guard lock(mutex_);
    names_.push_back(record.threadName);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
};

TEST_F(QuonThreadTest, WorkerThreadNeverEndsUnnoticed) {
  // Whatever escapes the worker (here the script's end, which no catch of the worker takes)
  // is logged as CRITICAL from "Thread-1" and stops the relay with status 1.
  service.addList(json::array());
  auto names = std::make_shared<ThreadNames>();
  state.logger->addHandler(names);
  std::thread worker([&] {
    runWorkerThread(state, service, recordingDependencies(trace, sender, whileIdle, time));
  });
  worker.join();
  state.logger->removeHandler(names);

  EXPECT_THAT(trace.lines(),
              ElementsAre(kCreated, fetchList(), deactivate(), waitIdle(), "requestStop 1"));
  auto critical = recordsAt(logging::CRITICAL);
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_THAT(critical[0], HasSubstr("Worker stopped"));
  EXPECT_THAT(names->names(), ElementsAre("Thread-1"));
}

}  // namespace
}  // namespace quonserver::testing
