// SPDX-License-Identifier: Apache-2.0
// Metrics: each update moves exactly its own series, the histogram's buckets and the
// bounded label sets, and the rendered text passes the strict parser.
#include "quonserver/ops/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "tests/support/prometheus_text.h"

namespace quonserver::ops {
namespace {

using quonserver::testing::parsePrometheusText;
using quonserver::testing::PromText;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

// A fixed wall-clock start of 1'700'000'000 s since the epoch, so timestamps come out as exact
// numbers: eventReceived at kStart + 1500 ms must render 1'700'000'001.5.
constexpr auto kStart = std::chrono::system_clock::time_point(seconds(1'700'000'000));

// Every check made through this helper also fails when the rendered text breaks a format rule,
// because the strict parser throws std::invalid_argument on any such text.
PromText parsed(const Metrics& metrics) {
  return parsePrometheusText(metrics.render());
}

// A fresh Metrics must already carry a help text for each family it renders, and must start the
// process-start gauge at kStart while the last-event timestamp and the histogram count start at 0.
TEST(PrometheusTextTest, FreshMetricsParseWithHelpAndTypeForEveryFamily) {
  Metrics metrics(kStart);
  auto text = parsed(metrics);
  for (const auto& [name, family] : text.families) {
    EXPECT_TRUE(name.starts_with("quonserver_")) << name;
    EXPECT_FALSE(family.help.empty()) << name;
  }
  EXPECT_EQ(text.families.at("quonserver_hand_over_duration_seconds").type, "histogram");
  EXPECT_EQ(text.families.at("quonserver_push_connected").type, "gauge");
  EXPECT_EQ(text.families.at("quonserver_jobs_handled_total").type, "counter");
  EXPECT_EQ(text.value("quonserver_process_start_time_seconds"), 1'700'000'000);
  EXPECT_EQ(text.value("quonserver_last_event_timestamp_seconds"), 0);
  EXPECT_EQ(text.value("quonserver_hand_over_duration_seconds_count"), 0);
}

// The parser must be able to fail, or the check above proves nothing.
TEST(PrometheusTextTest, ParserRejectsMalformedText) {
  // Each entry breaks one rule. In the first histogram the le="1" bucket (2) exceeds +Inf (1), so
  // the buckets are not cumulative. In the third, +Inf is 2 while _count is 1.
  const char* bad[] = {
      "",
      "# TYPE a counter\na 1",                         // no final line feed
      "a 1\n",                                         // no TYPE
      "# TYPE a counter\na{x=\"1\"} one\n",            // value
      "# TYPE a counter\na{x=1} 1\n",                  // unquoted label value
      "# TYPE a counter\na{x=\"\\t\"} 1\n",            // escape
      "# TYPE a counter\na{x=\"1\",x=\"2\"} 1\n",      // label twice
      "# TYPE a counter\na 1\na 2\n",                  // series twice
      "# TYPE a counter\na -1\n",                      // negative counter
      "# TYPE a counter\n# TYPE b gauge\nb 1\na 1\n",  // not contiguous
      "# TYPE a counter\na 1\n# HELP a late\n",        // HELP after samples
      "# TYPE a counter\n\na 1\n",                     // empty line
      "# TYPE 1a counter\n",                           // metric name
      "# TYPE a meter\na 1\n",                         // type
      "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n",
      "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n",  // no +Inf
      "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 1\n",
      "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 1\nh_count 1\n",  // no _sum
  };
  // Only std::invalid_argument satisfies the expectation, so a parser that fails some other way
  // still fails the test.
  for (const char* text : bad)
    EXPECT_THROW(parsePrometheusText(text), std::invalid_argument) << text;
}

// One named case. apply runs the updates, and moves maps each series key (metric name plus
// rendered label set, as series() keys them) to its expected change.
struct Update {
  const char* name;
  std::function<void(Metrics&)> apply;
  std::map<std::string, double> moves;  // series key -> expected change
};

// Without this overload gtest would print the struct, std::function included, as raw bytes; with
// it, failures show the case name.
void PrintTo(const Update& c, std::ostream* os) {
  *os << c.name;
}

class MetricsUpdateTest : public ::testing::TestWithParam<Update> {};

// Every other series stays where it was, so an update wired to the wrong counter shows.
TEST_P(MetricsUpdateTest, MovesOnlyItsOwnSeries) {
  Metrics metrics(kStart);
  // Taken before the update, so the deltas below are relative to a fresh Metrics rather than to
  // assumed zeros.
  auto before = parsed(metrics).series();
  GetParam().apply(metrics);
  auto after = parsed(metrics).series();
  for (const auto& [key, delta] : GetParam().moves) {
    ASSERT_TRUE(after.count(key)) << key;
    // A series missing before the update counts as 0. A labelled series such as a new path/status
    // pair only appears once it is first used, and is measured from there.
    EXPECT_DOUBLE_EQ(after[key] - (before.count(key) ? before[key] : 0), delta) << key;
  }
  for (const auto& [key, value] : after) {
    if (GetParam().moves.count(key)) continue;
    // Any series not listed in moves must have existed before and kept its value, so an update
    // that creates an extra label combination fails here.
    ASSERT_TRUE(before.count(key)) << "unexpected new series " << key;
    EXPECT_EQ(value, before[key]) << key;
  }
}

// The histogram's bucket family name; the cases below add the le label to it.
const std::string kBucket = "quonserver_hand_over_duration_seconds_bucket";

// In documentHandedOver, 300 ms is 0.3 s. Because buckets are cumulative, it raises le="0.5" and
// every higher bound by one, and adds 0.3 to the sum. Lower bounds such as 0.01 and 0.05 are left
// out of moves, so they must not move.
INSTANTIATE_TEST_SUITE_P(
    Each, MetricsUpdateTest,
    ::testing::Values(
        Update{"jobHandled",
               [](Metrics& m) { m.jobHandled(); },
               {{"quonserver_jobs_handled_total", 1}}},
        Update{
            "jobFailed", [](Metrics& m) { m.jobFailed(); }, {{"quonserver_jobs_failed_total", 1}}},
        Update{"jobSkipped",
               [](Metrics& m) { m.jobSkipped(); },
               {{"quonserver_jobs_skipped_total", 1}}},
        Update{"documentHandedOver",
               [](Metrics& m) { m.documentHandedOver(12345, milliseconds(300)); },
               {{"quonserver_documents_handed_over_total", 1},
                {"quonserver_document_bytes_handed_over_total", 12345},
                {kBucket + "{le=\"0.5\"}", 1},
                {kBucket + "{le=\"1\"}", 1},
                {kBucket + "{le=\"2.5\"}", 1},
                {kBucket + "{le=\"5\"}", 1},
                {kBucket + "{le=\"10\"}", 1},
                {kBucket + "{le=\"30\"}", 1},
                {kBucket + "{le=\"60\"}", 1},
                {kBucket + "{le=\"100\"}", 1},
                {kBucket + "{le=\"+Inf\"}", 1},
                {"quonserver_hand_over_duration_seconds_sum", 0.3},
                {"quonserver_hand_over_duration_seconds_count", 1}}},
        Update{"httpRequest",
               [](Metrics& m) { m.httpRequest(RequestPath::updjob, 503); },
               {{"quonserver_http_requests_total{path=\"/updjob\",status=\"503\"}", 1}}},
        Update{"httpRequestNoReply",
               [](Metrics& m) { m.httpRequest(RequestPath::document, Metrics::kNoReply); },
               {{"quonserver_http_requests_total{path=\"document\",status=\"none\"}", 1}}},
        Update{"httpRequestOddStatus",
               [](Metrics& m) {
                 // The statuses 99, 600 and -5 all render under the single label status="other".
                 // The label set stays bounded and that one series moves by 3.
                 m.httpRequest(RequestPath::auth, 99);
                 m.httpRequest(RequestPath::auth, 600);
                 m.httpRequest(RequestPath::auth, -5);
               },
               {{"quonserver_http_requests_total{path=\"/auth\",status=\"other\"}", 3}}},
        Update{"tokenRefreshed",
               [](Metrics& m) { m.tokenRefreshed(); },
               {{"quonserver_token_refreshes_total", 1}}},
        Update{"pushConnected",
               [](Metrics& m) { m.pushConnected(true); },
               {{"quonserver_push_connected", 1}}},
        Update{"pushConnectedThenLost",
               [](Metrics& m) {
                 // Connecting and then losing the push brings the gauge back to its start value,
                 // so it is absent from moves. Only the reconnect counter moves, by 1.
                 m.pushConnected(true);
                 m.pushConnected(false);
                 m.pushReconnect();
               },
               {{"quonserver_push_reconnects_total", 1}}},
        Update{"pushProxy",
               [](Metrics& m) { m.pushProxy("http://[::1]:3128"); },
               {{"quonserver_push_proxy{proxy=\"http://[::1]:3128\"}", 1}}},
        Update{"eventReceived",
               [](Metrics& m) { m.eventReceived(kStart + milliseconds(1500)); },
               {{"quonserver_push_events_total", 1},
                {"quonserver_last_event_timestamp_seconds", 1'700'000'001.5}}},
        Update{"passCompleted",
               [](Metrics& m) { m.passCompleted(kStart + seconds(60)); },
               {{"quonserver_last_pass_timestamp_seconds", 1'700'000'060}}},
        Update{"documentDownloaded",
               [](Metrics& m) { m.documentDownloaded(seconds(45)); },
               {{"quonserver_download_duration_seconds_bucket{le=\"60\"}", 1},
                {"quonserver_download_duration_seconds_bucket{le=\"120\"}", 1},
                {"quonserver_download_duration_seconds_bucket{le=\"300\"}", 1},
                {"quonserver_download_duration_seconds_bucket{le=\"+Inf\"}", 1},
                {"quonserver_download_duration_seconds_count", 1},
                {"quonserver_download_duration_seconds_sum", 45}}},
        Update{"pollInterval",
               [](Metrics& m) { m.pollInterval(seconds(300)); },
               {{"quonserver_poll_interval_seconds", 300}}},
        Update{"jobsHeldBack",
               [](Metrics& m) { m.jobsHeldBack(3); },
               {{"quonserver_jobs_held_back", 3}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Bounds are inclusive (le = "less or equal"); beyond the last bound only +Inf counts.
// Direct is an empty label at 0; a proxy's text is escaped as a label value must be.
TEST(MetricsPushProxyTest, DirectIsZeroAndTheProxyIsAnEscapedLabel) {
  // With no proxy reported, the family still has one series: an empty proxy label at 0.
  Metrics metrics(kStart);
  EXPECT_THAT(metrics.render(), HasSubstr("\nquonserver_push_proxy{proxy=\"\"} 0\n"));
  metrics.pushProxy("http://a\"b\\c\n:1");
  const std::string text = metrics.render();
  EXPECT_THAT(text, HasSubstr("\nquonserver_push_proxy{proxy=\"http://a\\\"b\\\\c\\n:1\"} 1\n"));
  EXPECT_NO_THROW(parsePrometheusText(text));
}

TEST(MetricsHistogramTest, DurationsLandInTheFirstBucketTheyFit) {
  struct Case {
    nanoseconds took;
    std::string firstBucket;
  };
  // Negative and zero durations fall into the lowest bucket, 0.01. Exactly 10 ms still fits 0.01
  // because bounds are inclusive, while 10 ms plus 1 ns moves to 0.05. 100 s fits le="100", and 1
  // ns more reaches only +Inf.
  const Case cases[] = {
      {nanoseconds(-5), "0.01"},
      {nanoseconds(0), "0.01"},
      {milliseconds(10), "0.01"},
      {milliseconds(10) + nanoseconds(1), "0.05"},
      {seconds(1), "1"},
      {seconds(100), "100"},
      {seconds(100) + nanoseconds(1), "+Inf"},
  };
  for (const auto& c : cases) {
    // A fresh Metrics per case, so exactly one observation is in the histogram and every bucket
    // reads 0 or 1.
    Metrics metrics(kStart);
    metrics.documentHandedOver(1, c.took);
    auto text = parsed(metrics);
    // The buckets are walked in rendered order. reached turns true at the expected bound and stays
    // true, so every bucket before it must read 0 and every one from it on must read 1. _sum and
    // _count carry no le and are skipped.
    bool reached = false;
    for (const auto& s : text.families.at("quonserver_hand_over_duration_seconds").samples) {
      if (!s.labels.count("le")) continue;
      reached = reached || s.labels.at("le") == c.firstBucket;
      EXPECT_EQ(s.value, reached ? 1 : 0) << c.took.count() << " ns, le=" << s.labels.at("le");
    }
    // Fails when the expected bound is never rendered, which the loop alone would let through with
    // all buckets at 0.
    EXPECT_TRUE(reached) << c.firstBucket;
  }
}

TEST(MetricsRequestPathTest, PathsMapToTheirTemplatesAndEverythingElseIsADocument) {
  struct Case {
    std::string_view in;
    RequestPath out;
  };
  // A query string or fragment is dropped before matching, and only an exact path matches a
  // template. A longer path (/updjobs), a subpath, an absolute URL even ending in /auth, and the
  // empty string all map to document.
  const Case cases[] = {
      {"/auth", RequestPath::auth},
      {"/describeSystem", RequestPath::describeSystem},
      {"/getQuonToken", RequestPath::getQuonToken},
      {"/quonJobList", RequestPath::quonJobList},
      {"/quonJobList?since=3", RequestPath::quonJobList},
      {"/updjob?id=7&status=Done+QUON", RequestPath::updjob},
      {"/updjob#frag", RequestPath::updjob},
      {"/updjobs", RequestPath::document},
      {"/quonJobList/7", RequestPath::document},
      {"https://files.example/7.pdf?token=secret", RequestPath::document},
      {"https://host/auth", RequestPath::document},
      {"", RequestPath::document},
  };
  for (const auto& c : cases) EXPECT_EQ(requestPathTemplate(c.in), c.out) << c.in;
}

// Updates from several threads while another renders: nothing is lost and every rendering
// is consistent (the strict parser checks _count against +Inf).
TEST(MetricsConcurrencyTest, ConcurrentUpdatesAreAllCounted) {
  Metrics metrics(kStart);
  constexpr int kThreads = 4;
  // 4 writers times 20000 rounds gives 80000 of each update, enough to expose lost increments.
  constexpr int kEach = 20000;
  std::atomic<bool> done{false};
  // The reader renders and parses without pause while the writers run. A parse failure escapes the
  // thread function as an exception and ends the process through std::terminate, so an
  // inconsistent rendering fails the run.
  std::thread reader([&] {
    while (!done) parsePrometheusText(metrics.render());
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&metrics, t] {
      for (int i = 0; i < kEach; ++i) {
        metrics.jobHandled();
        // Thread t hands over in t × 40 ms, that is 0, 40, 80 or 120 ms, so the expected sum is
        // 0.24 s × 20000 = 4800 s.
        metrics.documentHandedOver(2, milliseconds(t * 40));
        metrics.httpRequest(RequestPath::quonJobList, 200);
      }
    });
  // The writers are joined before done is set, so the reader keeps checking for the whole time
  // writes happen.
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  // Parsed only once every thread has stopped, so the totals below are final.
  auto text = parsed(metrics);
  // Counters must be exact: 80000 jobs, 160000 bytes at 2 each, and 80000 requests under the one
  // path/status pair.
  EXPECT_EQ(text.value("quonserver_jobs_handled_total"), kThreads * kEach);
  EXPECT_EQ(text.value("quonserver_document_bytes_handed_over_total"), 2.0 * kThreads * kEach);
  EXPECT_EQ(text.value("quonserver_hand_over_duration_seconds_count"), kThreads * kEach);
  EXPECT_EQ(
      text.value("quonserver_http_requests_total", {{"path", "/quonJobList"}, {"status", "200"}}),
      kThreads * kEach);
  // The sum is compared with a tolerance, since 80000 fractional additions in floating point need
  // not give exactly 4800.
  EXPECT_NEAR(text.value("quonserver_hand_over_duration_seconds_sum"),
              (0 + 0.04 + 0.08 + 0.12) * kEach, 1e-6);
}

}  // namespace
}  // namespace quonserver::ops
