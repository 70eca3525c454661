// The one observer of operations: each service attempt counted under its resource and status,
// the token endpoint by the client's word rather than by its URL, the last failure kept for the
// status line; a hand-over timed on the activity record's clock and counted only when accepted.
#include "quonserver/ops/operations_observer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "quonserver/time/simulated_time.h"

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

}  // namespace
}  // namespace quonserver::ops
