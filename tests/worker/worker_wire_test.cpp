// SPDX-License-Identifier: Apache-2.0
// The worker end to end over loopback: the local back-end over real HTTPS, the real service
// client, and the reference sender writing into a temporary folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <thread>

#include "quonserver/service/beast_transport.h"
#include "quonserver/service/service_requester.h"
#include "quonserver/state/module_state.h"
#include "quonserver/time/simulated_time.h"
#include "quonserver/time/system_time.h"
#include "quonserver/worker/quon_thread.h"
#include "tests/support/recording_handler.h"
#include "tests/support/worker_fakes.h"
#include "tools/sandbox/sandbox.h"

namespace quonserver::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Passes every call to the real client until the test ends the script.
class EndableRequester : public service::Requester {
 public:
  explicit EndableRequester(service::Requester& real) : real_(real) {}
  using Requester::get;
  service::Reply get(const std::string& url, service::Params& params, double timeout,
                     bool authorizationRequired) override {
    if (ended_) throw EndOfScript{};
    service::Reply reply = real_.get(url, params, timeout, authorizationRequired);
    if (url == "/quonJobList" && editList && reply.isJson()) {
      nlohmann::json list = reply.json();
      editList(list);
      return service::Reply::fromJson(list);
    }
    return reply;
  }
  service::Document getBounded(const std::string& url, service::Params& params, double timeout,
                               int attempts, const service::DownloadFolder& folder) override {
    if (ended_) throw EndOfScript{};
    if (beforeDownload) beforeDownload();
    return real_.getBounded(url, params, timeout, attempts, folder);
  }
  void end() { ended_ = true; }
  // Changes each job list on its way to the worker, to put links the back-end cannot serve.
  std::function<void(nlohmann::json&)> editList;
  // Runs before each document is fetched, to switch the back-end's faults for that one.
  std::function<void()> beforeDownload;

 private:
  service::Requester& real_;
  std::atomic<bool> ended_{false};
};

// The real sender, with its calls noted so the test knows when the worker went idle.
class ObservedSender : public Sender {
 public:
  ObservedSender(std::unique_ptr<Sender> real, Trace& trace)
      : real_(std::move(real)), trace_(trace) {}
  void processPdf(std::string_view document, std::string_view jobId) override {
    real_->processPdf(document, jobId);
    trace_.add("processPdf " + std::to_string(document.size()));
  }
  void deactivate() override {
    real_->deactivate();
    trace_.add(testing::deactivate());
  }

 private:
  std::unique_ptr<Sender> real_;
  Trace& trace_;
};

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

std::vector<std::string> spooled(const fs::path& folder) {
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path());
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const auto& name : names) {
    std::ifstream in(name, std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "worker-wire-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<std::string> statuses(const sandbox::JobInfo& job) {
  std::vector<std::string> out;
  for (const auto& entry : job.history) out.push_back(entry.status);
  return out;
}

class WorkerOverTheWire : public ::testing::Test {
 protected:
  explicit WorkerOverTheWire(service::ReplyDeadlines deadlines = {}) {
    box.start();
    state.cacertPath = box.caFile().string();
    deps.senderPort = spool.path().string();
    // A healthy back-end never makes the client pause; if it does, end at once and say so.
    serviceTime.skipAhead({.onPause = [this](time::Seconds) {
      trace.add("the service client paused to retry");
      throw EndOfScript{};
    }});
    real = std::make_unique<service::ServiceRequester>(
        state, box.serverUrl() + "/auth", box.options().clientId, box.options().clientSecret,
        box.options().refreshToken,
        std::make_unique<service::BeastTransport>(systemTime, true, deadlines), serviceTime);
    requester = std::make_unique<EndableRequester>(*real);
    deps.makeSender = [this, make = deps.makeSender](const nlohmann::json& port) {
      return std::make_unique<ObservedSender>(make(port), trace);
    };
    deps.requestStop = [this](int status) { trace.add("requestStop " + std::to_string(status)); };
    deps.downloads = std::make_shared<const service::DownloadFolder>(downloads.path().string());
  }
  ~WorkerOverTheWire() override {
    if (worker.joinable()) finish();
  }

  void startWorker() {
    worker = std::thread([this] {
      try {
        QuonThread(state, *requester, deps);
      } catch (const EndOfScript&) {
      }
    });
  }
  void finish() {
    requester->end();
    state.quonEvent.set();
    worker.join();
  }
  // The worker's pauses are traced and skipped.
  void tracePauses() {
    workerTime.skipAhead(
        {.onPause = [this](time::Seconds d) { trace.add(pause(static_cast<int>(d.count()))); }});
  }
  std::vector<std::string> recordsAtLeast(int level) {
    std::vector<std::string> out;
    for (const auto& e : logs->entries()) {
      if (e.level >= level) out.push_back(e.msg);
    }
    return out;
  }

  ModuleState state;
  RecordLogs logs{*state.logger};
  sandbox::Sandbox box;
  TemporaryFolder spool;
  TemporaryFolder downloads;
  Trace trace;
  // Libcurl's deadlines run on real time; the service client's token and pauses, and the
  // worker's, on simulated time. The worker's waits block on the flag itself.
  time::SystemTime systemTime;
  time::SimulatedTime serviceTime;
  time::SimulatedTime workerTime;
  time::SystemRandom random;
  // Made once the back-end listens, since the address carries its port.
  std::unique_ptr<service::ServiceRequester> real;
  std::unique_ptr<EndableRequester> requester;
  // The reference sender plug-in, found as the executable finds it.
  WorkerDependencies deps = WorkerDependencies::production(
      findSenderModule(defaultSenderSearchPath()), workerTime, random, [](int) {});
  std::thread worker;
};

TEST_F(WorkerOverTheWire, DocumentsArriveWholeAndEveryJobIsReportedDone) {
  using namespace std::string_literals;
  const std::vector<std::string> documents = {"%PDF-1.4\n\0\r\n\xff binary %%EOF\0"s,
                                              randomBytes(3 << 20, 1), randomBytes(70'001, 2)};
  // Two jobs are pending before the worker starts; the third comes while it is idle.
  box.addJob(documents[0]);
  box.addJob(documents[1]);
  startWorker();

  bool drained = trace.waitForCount(deactivate(), 1);
  if (drained) {
    box.addJob(documents[2]);
    state.quonEvent.set();  // what the push channel does on the job's event
    drained = trace.waitForCount(deactivate(), 2);
  }
  finish();
  ASSERT_TRUE(drained) << ::testing::PrintToString(trace.lines())
                       << ::testing::PrintToString(recordsAtLeast(logging::ERROR));

  EXPECT_EQ(spooled(spool.path()), documents);
  auto jobs = box.jobs();
  ASSERT_EQ(jobs.size(), 3u);
  for (const auto& job : jobs) {
    EXPECT_THAT(statuses(job), ElementsAre("Downloading QUON", "Sending QUON", "Done QUON"))
        << "job " << job.id;
  }
  for (const auto& request : box.requests()) {
    if (request.path != "/auth") {
      EXPECT_TRUE(request.bearer) << request.path;
    }
  }
  EXPECT_THAT(recordsAtLeast(logging::ERROR), IsEmpty());
}

TEST_F(WorkerOverTheWire, UnfetchableJobFailsAloneAndTheJobBehindItIsDelivered) {
  // The first job's link points at the plain-HTTP admin port over https: the TLS handshake
  // fails on the real wire. The signed query must not reach any record.
  const std::string badHref =
      "https://127.0.0.1:" + std::to_string(box.adminPort()) + "/doc?sig=s3cret";
  tracePauses();
  const std::string badId = box.addJob("never delivered");
  const std::string goodDocument = randomBytes(50'000, 4);
  box.addJob(goodDocument);
  // The bad job was added first, so it heads every list.
  requester->editList = [&badHref](nlohmann::json& list) {
    if (!list.empty() && list.front().is_object()) list.front()["href"] = badHref;
  };
  startWorker();

  // The bad job stays listed: a second pass tries it again, after the pause.
  bool retried = trace.waitForCount(pause(10), 2);
  finish();
  ASSERT_TRUE(retried) << ::testing::PrintToString(trace.lines())
                       << ::testing::PrintToString(recordsAtLeast(logging::ERROR));

  EXPECT_EQ(spooled(spool.path()), std::vector<std::string>{goodDocument});
  auto jobs = box.jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_THAT(statuses(jobs[1]), ElementsAre("Downloading QUON", "Sending QUON", "Done QUON"));
  auto bad = statuses(jobs[0]);
  ASSERT_GE(bad.size(), 2u);
  for (const auto& status : bad) EXPECT_EQ(status, "Downloading QUON");

  auto errors = recordsAtLeast(logging::ERROR);
  ASSERT_GE(errors.size(), 2u);
  for (const auto& e : errors) {
    EXPECT_THAT(e, HasSubstr("Job "));
    EXPECT_THAT(e, HasSubstr(badId));
    EXPECT_THAT(e, ::testing::Not(HasSubstr("s3cret")));
  }
}

// The access token runs out just before a document and the token endpoint stops answering:
// that is the service failing, not the job. The pass ends with one record naming the token URL,
// the job behind is not tried against the dead endpoint, and the pause follows.
TEST_F(WorkerOverTheWire, TokenEndpointFailingDuringADownloadEndsThePass) {
  // The token's own expiry runs on time of its own, moved by hand; a pause to retry ends the
  // script as with the healthy back-end.
  time::SimulatedTime tokenTime;
  tokenTime.skipAhead({.onPause = [this](time::Seconds) {
    trace.add("the service client paused to retry");
    throw EndOfScript{};
  }});
  real = std::make_unique<service::ServiceRequester>(
      state, box.serverUrl() + "/auth", box.options().clientId, box.options().clientSecret,
      box.options().refreshToken, std::make_unique<service::BeastTransport>(systemTime), tokenTime,
      /*tokenTimeoutSeconds=*/2);
  requester = std::make_unique<EndableRequester>(*real);
  const std::string first = box.addJob("first");
  box.addJob("second");
  requester->beforeDownload = [this, &tokenTime] {
    trace.add("document requested");
    tokenTime.advance(std::chrono::hours(2));
    sandbox::Faults faults;
    faults.stall = true;
    box.setFaults(faults);
  };
  // The script ends with the pause: the next pass would meet the dead endpoint again.
  workerTime.skipAhead({.onPause = [this](time::Seconds d) {
    trace.add(pause(static_cast<int>(d.count())));
    throw EndOfScript{};
  }});
  startWorker();

  bool paused = trace.waitForCount(pause(10), 1);
  finish();
  ASSERT_TRUE(paused) << ::testing::PrintToString(trace.lines())
                      << ::testing::PrintToString(recordsAtLeast(logging::ERROR));

  EXPECT_EQ(trace.count("document requested"), 1u);
  auto jobs = box.jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_THAT(statuses(jobs[0]), ElementsAre("Downloading QUON"));
  EXPECT_THAT(statuses(jobs[1]), IsEmpty());
  auto errors = recordsAtLeast(logging::ERROR);
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_THAT(errors[0], AllOf(HasSubstr("Job list pass failed while downloading job"),
                               HasSubstr(first), HasSubstr(box.serverUrl() + "/auth")));
}

// Links in every shape that carries a password and a signature, through the real client: the
// URL parsers, a TLS failure, and jobs that are not objects. No record of any level shows a
// password, and none above DEBUG a signature.
TEST_F(WorkerOverTheWire, NoRecordShowsThePasswordOrSignatureOfABadLink) {
  const std::string tlsFails =
      "https://user:pw-PASS@127.0.0.1:" + std::to_string(box.adminPort()) + "/doc?sig=sg-SIG";
  const std::vector<nlohmann::json> hrefs = {"https://user:pw-PASS@[::1/doc?sig=sg-SIG",
                                             "user:pw-PASS@cdn.test/doc?sig=sg-SIG",
                                             {{"url", tlsFails}, {"password", "pw-PASS"}},
                                             tlsFails};
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < hrefs.size(); ++i)
    ids.push_back(nlohmann::json(box.addJob("never delivered")).dump());
  tracePauses();
  requester->editList = [&](nlohmann::json& list) {
    for (std::size_t i = 0; i < list.size() && i < hrefs.size(); ++i) list[i]["href"] = hrefs[i];
    list.push_back(tlsFails);
    list.push_back({{"href", tlsFails}});
  };
  startWorker();

  bool paused = trace.waitForCount(pause(10), 1);
  finish();
  ASSERT_TRUE(paused) << ::testing::PrintToString(trace.lines());

  auto errors = recordsAtLeast(logging::ERROR);
  // Each bad job once, named, with its link as a log may show it.
  EXPECT_THAT(errors, ::testing::IsSupersetOf(
                          {HasSubstr("Job " + ids[0] +
                                     " failed, it stays listed for a later "
                                     "pass: Invalid IPv6 URL: https://[::1/doc"),
                           HasSubstr("Job " + ids[1] +
                                     " failed, it stays listed for a later pass: "
                                     "No connection adapters were found for 'cdn.test/doc'"),
                           HasSubstr("{u'password': u'***', u'url': u'https://127.0.0.1:"),
                           HasSubstr("Job " + ids[3] +
                                     " failed, it stays listed for a later "
                                     "pass: https://127.0.0.1:"),
                           HasSubstr("it is not an object: u'https://127.0.0.1:"),
                           HasSubstr("it has no \"id\": {u'href': u'https://127.0.0.1:")}));
  for (const auto& e : logs->entries()) {
    EXPECT_THAT(e.msg, ::testing::Not(HasSubstr("pw-PASS")));
    if (e.level > logging::DEBUG) {
      EXPECT_THAT(e.msg, ::testing::Not(HasSubstr("sg-SIG")));
    }
  }
}

TEST_F(WorkerOverTheWire, DownloadCutOffMidwayIsRetriedAfterThePause) {
  sandbox::Faults faults;
  faults.resetMidDocument = true;
  box.setFaults(faults);
  workerTime.skipAhead({.onPause = [this](time::Seconds d) {
    trace.add(pause(static_cast<int>(d.count())));
    box.setFaults({});  // the network recovers during the pause
  }});
  const std::string document = randomBytes(1 << 20, 3);
  box.addJob(document);
  startWorker();

  bool drained = trace.waitForCount(deactivate(), 1);
  finish();
  ASSERT_TRUE(drained) << ::testing::PrintToString(trace.lines())
                       << ::testing::PrintToString(recordsAtLeast(logging::ERROR));

  EXPECT_EQ(trace.count(pause(10)), 1u);
  EXPECT_EQ(spooled(spool.path()), std::vector<std::string>{document});
  auto jobs = box.jobs();
  ASSERT_EQ(jobs.size(), 1u);
  // The cut-off download left the job at "Downloading QUON"; the retry took it to the end.
  EXPECT_THAT(statuses(jobs[0]),
              ElementsAre("Downloading QUON", "Downloading QUON", "Sending QUON", "Done QUON"));
  auto errors = recordsAtLeast(logging::ERROR);
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  // A failed download is the job's own failure, named by its id; the pause still follows.
  EXPECT_THAT(errors[0], HasSubstr("Job " + nlohmann::json(jobs[0].id).dump() + " failed"));
}

// A hostile document reply in front of a good job: the bad download ends within its bound as
// that job's failure, the good job behind it is delivered in the same pass, and once the
// back-end behaves the bad job is delivered too, once. Bounds are shortened to seconds here.
// The "maxDocumentBytes" of these tests: far above their documents, far below a bomb.
constexpr std::size_t kMaxDocument = std::size_t{1} << 20;

struct HostileReply {
  const char* name;
  sandbox::Faults faults;
  const char* cause;  // in the job's ERROR record
};

void PrintTo(const HostileReply& c, std::ostream* os) {
  *os << c.name;
}

sandbox::Faults hostile(std::function<void(sandbox::Faults&)> set) {
  sandbox::Faults f;
  set(f);
  return f;
}

class HostileDocument : public WorkerOverTheWire,
                        public ::testing::WithParamInterface<HostileReply> {
 protected:
  HostileDocument()
      : WorkerOverTheWire({.headers = std::chrono::milliseconds(1500),
                           .minBytesPerSecond = 1000,
                           .window = std::chrono::milliseconds(1000)}) {}
};

TEST_P(HostileDocument, FailsWithinItsBoundAndTheJobBehindItIsDelivered) {
  tracePauses();
  deps.downloads =
      std::make_shared<const service::DownloadFolder>(downloads.path().string(), kMaxDocument);
  const std::string badDocument = randomBytes(20'000, 5);
  const std::string goodDocument = randomBytes(30'000, 6);
  const std::string badId = box.addJob(badDocument);
  box.addJob(goodDocument);
  // Only the first download meets the fault.
  int downloads = 0;
  requester->beforeDownload = [&] {
    box.setFaults(++downloads == 1 ? GetParam().faults : sandbox::Faults{});
  };
  startWorker();

  bool drained = trace.waitForCount(deactivate(), 1);
  finish();
  ASSERT_TRUE(drained) << ::testing::PrintToString(trace.lines())
                       << ::testing::PrintToString(recordsAtLeast(logging::ERROR));

  auto errors = recordsAtLeast(logging::ERROR);
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_THAT(errors[0], HasSubstr("Job " + nlohmann::json(badId).dump() + " failed"));
  EXPECT_THAT(errors[0], HasSubstr(GetParam().cause));
  EXPECT_EQ(trace.count(pause(10)), 1u);
  auto jobs = box.jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_THAT(statuses(jobs[0]),
              ElementsAre("Downloading QUON", "Downloading QUON", "Sending QUON", "Done QUON"));
  EXPECT_THAT(statuses(jobs[1]), ElementsAre("Downloading QUON", "Sending QUON", "Done QUON"));
  auto delivered = spooled(spool.path());
  std::sort(delivered.begin(), delivered.end());
  std::vector<std::string> expected = {badDocument, goodDocument};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(delivered, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, HostileDocument,
    ::testing::Values(HostileReply{"HeaderTrickle", hostile([](auto& f) {
                                     f.headerTrickle = std::chrono::milliseconds(200);
                                   }),
                                   "response headers not complete within 1.5 s"},
                      HostileReply{"BodyTrickle", hostile([](auto& f) {
                                     f.bodyTrickle = std::chrono::milliseconds(100);
                                   }),
                                   "reply body slower than 1000 bytes/s over 1 s"},
                      HostileReply{"OversizedHeader",
                                   hostile([](auto& f) { f.oversizedHeaderBytes = 300 * 1024; }),
                                   "response headers larger than 102400 bytes"},
                      // A well-formed bomb: only the cap on what is inflated stops it.
                      HostileReply{"GzipBomb", hostile([](auto& f) { f.gzipBombBytes = 64 << 20; }),
                                   "document larger than 1048576 bytes once decoded"}),
    [](const auto& info) { return std::string(info.param.name); });

// A document its folder cannot take (here a file size limit, as a full disk would) fails that
// job alone: what was written is freed, the job behind it is delivered in the same pass, and
// the failed one on the next.
TEST_F(WorkerOverTheWire, ADocumentTheFolderCannotTakeFailsOnlyItsJob) {
  tracePauses();
  // Large enough to need a file: a smaller document never leaves memory.
  const std::string badDocument = randomBytes(service::kBodyInMemoryUpTo + 300'000, 7);
  const std::string goodDocument = randomBytes(30'000, 8);
  const std::string badId = box.addJob(badDocument);
  box.addJob(goodDocument);
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &original), 0);
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead
  int fetched = 0;
  requester->beforeDownload = [&] {
    rlimit limit = original;
    if (++fetched == 1) limit.rlim_cur = 100'000;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  };
  startWorker();
  bool drained = trace.waitForCount(deactivate(), 1);
  finish();
  ::setrlimit(RLIMIT_FSIZE, &original);
  std::signal(SIGXFSZ, previousHandler);
  ASSERT_TRUE(drained) << ::testing::PrintToString(trace.lines());

  EXPECT_THAT(recordsAtLeast(logging::ERROR),
              ElementsAre(AllOf(HasSubstr("Job " + nlohmann::json(badId).dump() + " failed"),
                                HasSubstr(": cannot write the document into " +
                                          downloads.path().string() + ": File too large"))));
  EXPECT_EQ(trace.count(pause(10)), 1u);
  auto delivered = spooled(spool.path());
  std::vector<std::string> expected = {goodDocument, badDocument};
  std::sort(delivered.begin(), delivered.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(delivered, expected);
  EXPECT_TRUE(std::filesystem::is_empty(downloads.path()));
}

}  // namespace
}  // namespace quonserver::testing
