// SPDX-License-Identifier: Apache-2.0
// The relay's series in a prometheus-cpp registry, and their rendering by its text serialiser.
#include "quonserver/ops/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace quonserver::ops {

namespace {

// Indexed by RequestPath's value, so the order must match the enum; the last entry, "document", is
// only a label and is never matched by requestPathTemplate.
constexpr std::array<std::string_view, kRequestPathCount> kPathNames = {
    "/auth", "/describeSystem", "/getQuonToken", "/quonJobList", "/updjob", "document"};

// Seconds since the clock's epoch as a double, the form the timestamp gauges hold.
double seconds(Metrics::WallTime at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

// The status label: "none" for no reply, the code for 100..599, "other" for anything else.
std::string statusLabel(int status) {
  // Keeps the status label within a fixed set: 0 gives "none", 404 gives "404", and 42 or 600 both
  // give "other".
  if (status == Metrics::kNoReply) return "none";
  if (status >= 100 && status <= 599) return std::to_string(status);
  return "other";
}

// Registers a family without labels and returns its one series, which the registry owns for as
// long as the registry lives.
prometheus::Counter& counter(prometheus::Registry& registry, const std::string& name,
                             const std::string& help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(registry).Add({});
}

// The gauge counterpart of counter(): one unlabelled series per family.
prometheus::Gauge& gauge(prometheus::Registry& registry, const std::string& name,
                         const std::string& help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(registry).Add({});
}

}  // namespace

// Registered in the order they are rendered in.
struct Metrics::Series {
  // Declared first because members are initialised in declaration order, and every series below
  // registers into this registry.
  prometheus::Registry registry;
  prometheus::Counter& jobsHandled = counter(registry, "quonserver_jobs_handled_total",
                                             "Jobs handed to the sender and reported done.");
  prometheus::Counter& jobsFailed =
      counter(registry, "quonserver_jobs_failed_total",
              "Jobs that failed (document not fetched, refused by the sender, unusable id); they "
              "stay listed.");
  prometheus::Counter& jobsSkipped =
      counter(registry, "quonserver_jobs_skipped_total",
              "Jobs skipped: not an object, or without an id or a usable href.");
  prometheus::Counter& documents =
      counter(registry, "quonserver_documents_handed_over_total", "Documents the sender accepted.");
  prometheus::Counter& documentBytes =
      counter(registry, "quonserver_document_bytes_handed_over_total",
              "Bytes of the documents the sender accepted.");
  // The buckets come from kHandOverBuckets, and the library adds the +Inf bucket after the last
  // bound.
  prometheus::Histogram& handOver =
      prometheus::BuildHistogram()
          .Name("quonserver_hand_over_duration_seconds")
          .Help("Time the sender took to accept one document.")
          .Register(registry)
          .Add({}, prometheus::Histogram::BucketBoundaries(kHandOverBuckets.begin(),
                                                           kHandOverBuckets.end()));
  prometheus::Histogram& download =
      prometheus::BuildHistogram()
          .Name("quonserver_download_duration_seconds")
          .Help("Time a document took to download whole, from its first try.")
          .Register(registry)
          .Add({}, prometheus::Histogram::BucketBoundaries(kDownloadBuckets.begin(),
                                                           kDownloadBuckets.end()));
  // A series appears with the first request of its path and status.
  prometheus::Family<prometheus::Counter>& requests =
      prometheus::BuildCounter()
          .Name("quonserver_http_requests_total")
          .Help("Requests to the service by path template and status (none: no reply).")
          .Register(registry);
  prometheus::Counter& tokenRefreshes = counter(registry, "quonserver_token_refreshes_total",
                                                "Access tokens obtained from the service.");
  prometheus::Gauge& pushConnected = gauge(registry, "quonserver_push_connected",
                                           "1 while the push session is connected, else 0.");
  // The family starts empty; its only series is added by the proxy member below and replaced by
  // pushProxy().
  prometheus::Family<prometheus::Gauge>& pushProxy =
      prometheus::BuildGauge()
          .Name("quonserver_push_proxy")
          .Help(
              "1 while the push channel goes through the HTTP proxy named by the label, 0 (and "
              "an empty label) when it connects directly.")
          .Register(registry);
  prometheus::Counter& pushReconnects =
      counter(registry, "quonserver_push_reconnects_total", "Push connections lost or failed.");
  prometheus::Counter& pushEvents =
      counter(registry, "quonserver_push_events_total", "Push events received.");
  prometheus::Gauge& lastEvent = gauge(registry, "quonserver_last_event_timestamp_seconds",
                                       "Unix time of the last push event; 0 before the first.");
  prometheus::Gauge& lastPass =
      gauge(registry, "quonserver_last_pass_timestamp_seconds",
            "Unix time the last pass over the job list completed; 0 before the first.");
  prometheus::Gauge& pollInterval =
      gauge(registry, "quonserver_poll_interval_seconds",
            "The fallback poll's interval (pollInterval); 0 when the job list is read only on "
            "push events.");
  prometheus::Gauge& heldBack =
      gauge(registry, "quonserver_jobs_held_back",
            "Jobs the delivery journal holds back (the relay was cut off inside their hand-over "
            "too often) until an operator releases them.");
  prometheus::Gauge& processStart =
      gauge(registry, "quonserver_process_start_time_seconds", "Unix time the relay started.");

  // The one series of the proxy family: replaced, not relabelled, when the proxy changes.
  std::mutex proxyMutex;
  // The starting series has an empty label and a new gauge's value of 0, which matches the
  // direct-connection case until pushProxy() is called.
  prometheus::Gauge* proxy = &pushProxy.Add({{"proxy", ""}});
};

// Every enumerator is in range, since the array holds kRequestPathCount names.
std::string_view toString(RequestPath path) {
  return kPathNames[static_cast<std::size_t>(path)];
}

RequestPath requestPathTemplate(std::string_view pathOrUrl) {
  auto path = pathOrUrl.substr(0, pathOrUrl.find_first_of("?#"));
  // This stops before the last name, so anything unmatched, the text "document" included, falls
  // through to RequestPath::document.
  for (std::size_t i = 0; i + 1 < kPathNames.size(); ++i)
    if (path == kPathNames[i]) return static_cast<RequestPath>(i);
  return RequestPath::document;
}

// Building Series registers every family at once, so all of them render from the start, with zero
// values.
Metrics::Metrics(WallTime processStart) : series_(std::make_unique<Series>()) {
  series_->processStart.Set(seconds(processStart));
}

Metrics::~Metrics() = default;

void Metrics::jobHandled() {
  series_->jobsHandled.Increment();
}

void Metrics::jobFailed() {
  series_->jobsFailed.Increment();
}

void Metrics::jobSkipped() {
  series_->jobsSkipped.Increment();
}

void Metrics::documentHandedOver(std::uint64_t bytes, std::chrono::nanoseconds took) {
  series_->documents.Increment();
  // Counters hold doubles; a count this large stays exact up to 2^53 bytes.
  series_->documentBytes.Increment(static_cast<double>(bytes));
  // A negative duration is clamped to 0, so no observation lowers the histogram's sum.
  series_->handOver.Observe(std::max(0.0, std::chrono::duration<double>(took).count()));
}

void Metrics::documentDownloaded(std::chrono::nanoseconds took) {
  series_->download.Observe(std::max(0.0, std::chrono::duration<double>(took).count()));
}

void Metrics::httpRequest(RequestPath path, int status) {
  // Add with labels already present returns the existing series, so each path and status pair gets
  // one series, created on its first request.
  series_->requests.Add({{"path", std::string(toString(path))}, {"status", statusLabel(status)}})
      .Increment();
}

void Metrics::tokenRefreshed() {
  series_->tokenRefreshes.Increment();
}

void Metrics::pushConnected(bool connected) {
  series_->pushConnected.Set(connected ? 1 : 0);
}

void Metrics::pushReconnect() {
  series_->pushReconnects.Increment();
}

void Metrics::pushProxy(std::string shown) {
  // The mutex makes Remove and Add one step, so two concurrent calls cannot both remove the same
  // series or leave two behind.
  std::lock_guard lock(series_->proxyMutex);
  // Removing comes before adding. If the new label equals the old one, adding first would return
  // the same series, and removing it afterwards would leave the family empty.
  series_->pushProxy.Remove(series_->proxy);
  series_->proxy = &series_->pushProxy.Add({{"proxy", shown}});
  // With a proxy the gauge is 1; with an empty label it is 0, matching the family's help text.
  series_->proxy->Set(shown.empty() ? 0 : 1);
}

void Metrics::eventReceived(WallTime at) {
  series_->pushEvents.Increment();
  // The event count and the last event's time are set separately, so a scrape in between may see
  // one without the other.
  series_->lastEvent.Set(seconds(at));
}

void Metrics::passCompleted(WallTime at) {
  series_->lastPass.Set(seconds(at));
}

void Metrics::pollInterval(std::chrono::duration<double> interval) {
  // An interval of zero is stored as 0, which the help text reads as listing jobs only on push
  // events.
  series_->pollInterval.Set(interval.count());
}

void Metrics::jobsHeldBack(std::size_t count) {
  series_->heldBack.Set(static_cast<double>(count));
}

std::string Metrics::render() const {
  // Collect snapshots every family in registration order, the order Series declares them in.
  return prometheus::TextSerializer().Serialize(series_->registry.Collect());
}

std::uint64_t Metrics::documentsHandedOver() const {
  // The counter's double value is truncated to an integer for the status line.
  return static_cast<std::uint64_t>(series_->documents.Value());
}

std::uint64_t Metrics::jobsHandled() const {
  return static_cast<std::uint64_t>(series_->jobsHandled.Value());
}

std::uint64_t Metrics::jobsFailed() const {
  return static_cast<std::uint64_t>(series_->jobsFailed.Value());
}

}  // namespace quonserver::ops
