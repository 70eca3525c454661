// Counters and their rendering as Prometheus text.
#include "quonserver/ops/metrics.h"

#include <fmt/format.h>

#include <iterator>

namespace quonserver::ops {

namespace {

constexpr std::array<std::string_view, kRequestPathCount> kPathNames = {
    "/auth", "/describeSystem", "/getQuonToken", "/quonJobList", "/updjob", "document"};

std::int64_t sinceEpoch(Metrics::WallTime at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

double seconds(std::int64_t nanos) {
  return static_cast<double>(nanos) / 1e9;
}

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void sample(std::string& out, std::string_view name, std::uint64_t value) {
  fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
}

void sample(std::string& out, std::string_view name, double value) {
  fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
}

void counter(std::string& out, std::string_view name, std::string_view help,
             const std::atomic<std::uint64_t>& value) {
  family(out, name, "counter", help);
  sample(out, name, value.load(std::memory_order_relaxed));
}

// A label value as the text format wants it: backslash, double quote and line feed escaped.
std::string labelValue(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

std::string_view toString(RequestPath path) {
  return kPathNames[static_cast<std::size_t>(path)];
}

RequestPath requestPathTemplate(std::string_view pathOrUrl) {
  auto path = pathOrUrl.substr(0, pathOrUrl.find_first_of("?#"));
  for (std::size_t i = 0; i + 1 < kPathNames.size(); ++i)
    if (path == kPathNames[i]) return static_cast<RequestPath>(i);
  return RequestPath::document;
}

Metrics::Metrics(WallTime processStart) : processStart_(processStart) {}

std::size_t Metrics::statusSlot(int status) {
  if (status == kNoReply) return 0;
  if (status >= 100 && status <= 599) return static_cast<std::size_t>(status);
  return kStatusSlots - 1;
}

void Metrics::documentHandedOver(std::uint64_t bytes, std::chrono::nanoseconds took) {
  add(documents_);
  add(documentBytes_, bytes);
  auto nanos = took.count() < 0 ? 0 : static_cast<std::uint64_t>(took.count());
  double secs = static_cast<double>(nanos) / 1e9;
  std::size_t bucket = 0;
  while (bucket < kHandOverBuckets.size() && secs > kHandOverBuckets[bucket]) ++bucket;
  add(handOverBuckets_[bucket]);
  add(handOverNanos_, nanos);
}

void Metrics::httpRequest(RequestPath path, int status) {
  add(requests_[static_cast<std::size_t>(path)][statusSlot(status)]);
}

void Metrics::pushProxy(std::string shown) {
  std::lock_guard lock(proxyMutex_);
  pushProxy_ = std::move(shown);
}

void Metrics::eventReceived(WallTime at) {
  add(pushEvents_);
  lastEventNanos_.store(sinceEpoch(at), std::memory_order_relaxed);
}

void Metrics::passCompleted(WallTime at) {
  lastPassNanos_.store(sinceEpoch(at), std::memory_order_relaxed);
}

std::string Metrics::render() const {
  std::string out;
  out.reserve(4096);
  counter(out, "quonserver_jobs_handled_total", "Jobs handed to the sender and reported done.",
          jobsHandled_);
  counter(out, "quonserver_jobs_failed_total",
          "Jobs that failed (document not fetched, refused by the sender, unusable id); they stay "
          "listed.",
          jobsFailed_);
  counter(out, "quonserver_jobs_skipped_total",
          "Jobs skipped: not an object, or without an id or a usable href.", jobsSkipped_);
  counter(out, "quonserver_documents_handed_over_total", "Documents the sender accepted.",
          documents_);
  counter(out, "quonserver_document_bytes_handed_over_total",
          "Bytes of the documents the sender accepted.", documentBytes_);

  // Buckets are counted one by one and summed here, so the +Inf bucket and the count agree
  // even while another thread is adding.
  constexpr std::string_view handOver = "quonserver_hand_over_duration_seconds";
  family(out, handOver, "histogram", "Time the sender took to accept one document.");
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < handOverBuckets_.size(); ++i) {
    cumulative += handOverBuckets_[i].load(std::memory_order_relaxed);
    if (i < kHandOverBuckets.size())
      fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"{}\"}} {}\n", handOver,
                     kHandOverBuckets[i], cumulative);
    else
      fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"+Inf\"}} {}\n", handOver,
                     cumulative);
  }
  fmt::format_to(std::back_inserter(out), "{}_sum {}\n{}_count {}\n", handOver,
                 seconds(static_cast<std::int64_t>(handOverNanos_.load())), handOver, cumulative);

  constexpr std::string_view requests = "quonserver_http_requests_total";
  family(out, requests, "counter",
         "Requests to the service by path template and status (none: no reply).");
  for (std::size_t p = 0; p < kRequestPathCount; ++p) {
    for (std::size_t slot = 0; slot < kStatusSlots; ++slot) {
      auto n = requests_[p][slot].load(std::memory_order_relaxed);
      if (n == 0) continue;
      std::string status = slot == 0                  ? std::string("none")
                           : slot == kStatusSlots - 1 ? std::string("other")
                                                      : std::to_string(slot);
      fmt::format_to(std::back_inserter(out), "{}{{path=\"{}\",status=\"{}\"}} {}\n", requests,
                     kPathNames[p], status, n);
    }
  }

  counter(out, "quonserver_token_refreshes_total", "Access tokens obtained from the service.",
          tokenRefreshes_);
  family(out, "quonserver_push_connected", "gauge",
         "1 while the push session is connected, else 0.");
  sample(out, "quonserver_push_connected",
         static_cast<std::uint64_t>(pushConnected_.load(std::memory_order_relaxed)));
  {
    std::lock_guard lock(proxyMutex_);
    family(out, "quonserver_push_proxy", "gauge",
           "1 while the push channel goes through the HTTP proxy named by the label, 0 (and an "
           "empty label) when it connects directly.");
    fmt::format_to(std::back_inserter(out), "quonserver_push_proxy{{proxy=\"{}\"}} {}\n",
                   labelValue(pushProxy_), pushProxy_.empty() ? 0 : 1);
  }
  counter(out, "quonserver_push_reconnects_total", "Push connections lost or failed.",
          pushReconnects_);
  counter(out, "quonserver_push_events_total", "Push events received.", pushEvents_);
  family(out, "quonserver_last_event_timestamp_seconds", "gauge",
         "Unix time of the last push event; 0 before the first.");
  sample(out, "quonserver_last_event_timestamp_seconds", seconds(lastEventNanos_.load()));
  family(out, "quonserver_last_pass_timestamp_seconds", "gauge",
         "Unix time the last pass over the job list completed; 0 before the first.");
  sample(out, "quonserver_last_pass_timestamp_seconds", seconds(lastPassNanos_.load()));
  family(out, "quonserver_process_start_time_seconds", "gauge", "Unix time the relay started.");
  sample(out, "quonserver_process_start_time_seconds", seconds(sinceEpoch(processStart_)));
  return out;
}

}  // namespace quonserver::ops
