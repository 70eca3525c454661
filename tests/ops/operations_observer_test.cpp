// SPDX-License-Identifier: Apache-2.0
// The one observer of operations: each service attempt counted under its resource and status,
// the token endpoint by the client's word rather than by its URL, the last failure kept for the
// status line; a hand-over timed on the activity record's clock and counted only when accepted.
#include "quonserver/ops/operations_observer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "quonserver/logging/logger_slot.h"
#include "quonserver/time/simulated_time.h"
#include "tests/support/recording_handler.h"

namespace quonserver::ops {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

class OperationsObserverTest : public ::testing::Test {
 protected:
  quonserver::time::SimulatedTime clock;
  WorkerActivity activity{clock, 30s};
  Metrics metrics{clock.wallNow()};
  PushTracker push{clock, &metrics};
  OperationsObserver observer{activity, metrics, push};
};

struct AttemptCase {
  const char* name;
  const char* requested;
  bool tokenRequest;
  int status;
  const char* counted;    // the request counter's labels
  const char* lastError;  // what the status line shows afterwards
};

void PrintTo(const AttemptCase& c, std::ostream* os) {
  *os << c.name;
}

class ServiceAttempts : public OperationsObserverTest,
                        public ::testing::WithParamInterface<AttemptCase> {};

TEST_P(ServiceAttempts, AreCountedUnderTheirResourceAndTheLastFailureIsKept) {
  const AttemptCase& c = GetParam();
  observer.serviceAttempt(c.requested, c.tokenRequest, c.status);
  EXPECT_THAT(metrics.render(),
              HasSubstr(std::string("quonserver_http_requests_total{") + c.counted + "} 1\n"));
  EXPECT_EQ(observer.lastError(), c.lastError);
  const bool refreshed = c.tokenRequest && c.status == 200;
  EXPECT_THAT(metrics.render(), HasSubstr(std::string("quonserver_token_refreshes_total ") +
                                          (refreshed ? "1" : "0") + "\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Ops, ServiceAttempts,
    ::testing::Values(AttemptCase{"TokenRefreshed", "https://service.test/api/auth", true, 200,
                                  R"(path="/auth",status="200")", ""},
                      AttemptCase{"TokenRefused", "https://service.test/api/auth", true, 503,
                                  R"(path="/auth",status="503")", "/auth: 503"},
                      AttemptCase{"JobList", "/quonJobList", false, 200,
                                  R"(path="/quonJobList",status="200")", ""},
                      AttemptCase{"StatusUpdateUnanswered", "/updjob", false, 0,
                                  R"(path="/updjob",status="none")", "/updjob: no reply"},
                      // A link to a document is a document, whatever its path looks like.
                      AttemptCase{"AbsoluteDocumentLink", "https://cdn.test/updjob?sig=s", false,
                                  404, R"(path="document",status="404")", "document: 404"},
                      AttemptCase{"RelativeDocumentLink", "/documents/7", false, 200,
                                  R"(path="document",status="200")", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OperationsObserverTest, AFailureStaysTheLastErrorUntilAnotherFailure) {
  observer.serviceAttempt("/quonJobList", false, 502);
  observer.serviceAttempt("/quonJobList", false, 200);
  EXPECT_EQ(observer.lastError(), "/quonJobList: 502");
  observer.serviceAttempt("/describeSystem", false, 0);
  EXPECT_EQ(observer.lastError(), "/describeSystem: no reply");
}

TEST_F(OperationsObserverTest, AHandOverIsTimedAndCountedOnlyWhenAccepted) {
  observer.senderCallBegins("7");
  EXPECT_EQ(activity.snapshot().state, WorkerState::sender);
  EXPECT_EQ(activity.snapshot().job, "7");
  clock.advance(3s);
  observer.documentAccepted(2048);
  observer.busy();
  // A refused one: begun, never accepted.
  observer.senderCallBegins("8");
  clock.advance(40s);
  observer.busy();
  EXPECT_EQ(activity.snapshot().state, WorkerState::busy);
  const std::string text = metrics.render();
  EXPECT_THAT(text, HasSubstr("quonserver_documents_handed_over_total 1\n"));
  EXPECT_THAT(text, HasSubstr("quonserver_hand_over_duration_seconds_sum 3\n"));
  EXPECT_THAT(text, Not(HasSubstr("quonserver_hand_over_duration_seconds_sum 4")));
}

// A download is timed from its first try to the reply that brought the document whole; one
// that never arrives, and the service's own requests, are not counted.
TEST_F(OperationsObserverTest, DownloadsAreTimedFromTheirFirstTryToTheWholeDocument) {
  observer.downloadBegins(100s);
  clock.advance(2s);
  observer.serviceAttempt("https://files.test/7.pdf", false, 0);  // a try without a reply
  clock.advance(3s);
  observer.serviceAttempt("https://files.test/7.pdf", false, 200);
  observer.busy();
  observer.requestBegins(10s);
  clock.advance(1s);
  observer.serviceAttempt("/quonJobList", false, 200);
  observer.busy();
  observer.downloadBegins(100s);  // given up
  clock.advance(50s);
  observer.serviceAttempt("https://files.test/8.pdf", false, 404);
  observer.busy();
  const std::string text = metrics.render();
  EXPECT_THAT(text, HasSubstr("quonserver_download_duration_seconds_count 1\n"));
  EXPECT_THAT(text, HasSubstr("quonserver_download_duration_seconds_sum 5\n"));
}

// What the worker read from the journal is what /healthz and the gauge show, until the next
// reading: a release clears both.
TEST_F(OperationsObserverTest, HeldBackJobsReachTheHealthAndTheGauge) {
  observer.heldBack({"\"job-4\"", "7"});
  EXPECT_THAT(metrics.render(), HasSubstr("\nquonserver_jobs_held_back 2\n"));
  const HealthReport held = observer.heldBackJobs().fold({true, ""});
  EXPECT_FALSE(held.healthy);
  EXPECT_THAT(held.reason, HasSubstr("job-4"));
  observer.heldBack({});
  EXPECT_THAT(metrics.render(), HasSubstr("\nquonserver_jobs_held_back 0\n"));
  EXPECT_TRUE(observer.heldBackJobs().fold({true, ""}).healthy);
}

TEST_F(OperationsObserverTest, WorkerStepsReachTheActivityRecord) {
  struct Step {
    std::function<void()> report;
    WorkerState state;
  };
  const std::vector<Step> steps = {
      {[&] { observer.requestBegins(10s); }, WorkerState::request},
      {[&] { observer.busy(); }, WorkerState::busy},
      {[&] { observer.downloadBegins(100s); }, WorkerState::download},
      {[&] { observer.paused(10s); }, WorkerState::pause},
      {[&] { observer.waiting(); }, WorkerState::waiting},
  };
  for (const auto& step : steps) {
    step.report();
    EXPECT_EQ(activity.snapshot().state, step.state) << toString(step.state);
  }
  observer.downloadBegins(100s);
  EXPECT_EQ(activity.snapshot().timeout, 100s);
}

TEST_F(OperationsObserverTest, PushReportsReachThePushStateAndTheMetrics) {
  observer.pushLost("connection refused");
  EXPECT_EQ(push.describe(), "push disconnected (connection refused)");
  observer.pushSubscribed();
  observer.pushEvent();
  EXPECT_EQ(push.describe(), "push subscribed");
  const std::string text = metrics.render();
  EXPECT_THAT(text, HasSubstr("quonserver_push_connected 1\n"));
  EXPECT_THAT(text, HasSubstr("quonserver_push_reconnects_total 1\n"));
}

// The push session's state, since when, and when the next attempt comes, for the status page.
TEST_F(OperationsObserverTest, ThePushSnapshotSaysSinceWhenAndWhenTheNextAttemptComes) {
  EXPECT_EQ(push.snapshot().state, "connecting");
  clock.advance(5s);
  observer.pushLost("connection refused");
  observer.pushReconnectIn(RelayObserver::Seconds(2.5));
  PushSnapshot lost = push.snapshot();
  EXPECT_EQ(lost.state, "disconnected");
  EXPECT_EQ(lost.reason, "connection refused");
  EXPECT_EQ(lost.since, clock.wallNow());
  EXPECT_EQ(lost.nextReconnect, clock.wallNow() + 2500ms);
  clock.advance(3s);
  observer.pushSubscribed();
  PushSnapshot up = push.snapshot();
  EXPECT_EQ(up.state, "subscribed");
  EXPECT_EQ(up.since, clock.wallNow());
  EXPECT_FALSE(up.nextReconnect);
}

// Each job's end is one INFO record of a fixed shape (id, outcome, size, duration, and the error
// of a failure), and the job stays in the history with each status and its time.
class JobAuditTest : public OperationsObserverTest {
 protected:
  logging::Logger& logger = logging::getLogger("quonserver.audit.test");
  logging::LoggerSlot slot{logger};
  quonserver::testing::RecordLogs logs{logger};
  OperationsObserver audited{activity, metrics, push, &slot};
};

TEST_F(JobAuditTest, EachEndedJobIsOneInfoRecordAndAHistoryEntry) {
  audited.jobStarted("7");
  audited.jobStatusReported("Downloading QUON");
  audited.downloadBegins(100s);
  audited.bytesReceived(1000);
  audited.bytesReceived(5000);
  audited.busy();
  audited.bytesReceived(77);  // a status reply's body, not the document
  clock.advance(1500ms);
  audited.jobStatusReported("Sending QUON");
  audited.senderCallBegins("7");
  audited.documentAccepted(5000);
  audited.busy();
  clock.advance(910ms);
  audited.jobStatusReported("Done QUON");
  audited.jobFinished(JobOutcome::handled, "");

  audited.jobStarted("\"job-8\"");
  clock.advance(300ms);
  audited.jobFinished(JobOutcome::failed, "https://cdn.example/d/8: status 404 after 3 tries");
  audited.jobFinished(JobOutcome::skipped, "it is not an object: 5");

  EXPECT_EQ(logs->messagesAt(logging::INFO),
            (std::vector<std::string>{
                "Job 7: handled, 5000 bytes, 2.41 s",
                "Job \"job-8\": failed, no document, 0.30 s: https://cdn.example/d/8: status 404 "
                "after 3 tries",
                "Job (no id): skipped, no document, 0.00 s: it is not an object: 5"}));

  const auto jobs = audited.jobs().recent();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[2].id, "7");
  ASSERT_EQ(jobs[2].statuses.size(), 3u);
  EXPECT_EQ(jobs[2].statuses[2].status, "Done QUON");
  EXPECT_EQ(jobs[2].statuses[2].at, clock.wallNow() - 300ms);
  EXPECT_EQ(jobs[1].error, "https://cdn.example/d/8: status 404 after 3 tries");
  EXPECT_EQ(jobs[0].outcome, JobOutcome::skipped);
  EXPECT_FALSE(audited.jobs().current());
  // The unaudited observer logs nothing.
  observer.jobStarted("9");
  observer.jobFinished(JobOutcome::handled, "");
  EXPECT_EQ(logs->messagesAt(logging::INFO).size(), 3u);
}

TEST_F(JobAuditTest, TheHistoryKeepsTheLastHundredAndTheOneUnderWay) {
  for (int i = 1; i <= 130; ++i) {
    audited.jobStarted(std::to_string(i));
    audited.jobFinished(JobOutcome::handled, "");
  }
  audited.jobStarted("131");
  clock.advance(4s);
  const auto jobs = audited.jobs().recent();
  ASSERT_EQ(jobs.size(), 100u);
  EXPECT_EQ(jobs.front().id, "131");
  EXPECT_FALSE(jobs.front().outcome);
  EXPECT_EQ(jobs.front().duration, 4s);
  EXPECT_EQ(jobs.back().id, "32");
  ASSERT_TRUE(audited.jobs().current());
  EXPECT_EQ(audited.jobs().current()->id, "131");
}

}  // namespace
}  // namespace quonserver::ops
