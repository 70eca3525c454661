// The relay's counters, gauges and hand-over histogram, updated lock-free from any thread
// (the push channel's proxy, set once per run, under a lock) and rendered in the Prometheus text
// exposition format (version 0.0.4). Label values come from fixed sets, or name the one proxy
// of the run: a request is counted under its path template and status, never under an id, a
// token or a query string.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace quonserver::ops {

// The service's resources, as label values. Everything that is not one of the named
// resources is a job's document.
enum class RequestPath { auth, describeSystem, getQuonToken, quonJobList, updjob, document };
inline constexpr std::size_t kRequestPathCount = 6;

std::string_view toString(RequestPath path);
// "/quonJobList?x=1" -> quonJobList, "https://host/files/7.pdf" -> document. Only paths that
// start with '/' are matched against the named resources.
RequestPath requestPathTemplate(std::string_view pathOrUrl);

class Metrics {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  // Upper bounds of the hand-over duration buckets, in seconds; +Inf follows.
  static constexpr std::array<double, 12> kHandOverBuckets = {0.01, 0.05, 0.1, 0.25, 0.5, 1,
                                                              2.5,  5,    10,  30,   60,  100};
  // Status labels: 0 is "none" (no reply: connection, TLS or time-out), 100..599 the code,
  // anything else "other".
  static constexpr int kNoReply = 0;

  explicit Metrics(WallTime processStart);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void jobHandled() { add(jobsHandled_); }
  void jobFailed() { add(jobsFailed_); }
  void jobSkipped() { add(jobsSkipped_); }
  // One document handed to the sender and accepted.
  void documentHandedOver(std::uint64_t bytes, std::chrono::nanoseconds took);
  void httpRequest(RequestPath path, int status);
  void tokenRefreshed() { add(tokenRefreshes_); }
  void pushConnected(bool connected) { pushConnected_.store(connected ? 1 : 0); }
  void pushReconnect() { add(pushReconnects_); }
  // The proxy the push channel goes through ("http://host:port"), empty for none.
  void pushProxy(std::string shown);
  void eventReceived(WallTime at);
  void passCompleted(WallTime at);

  std::string render() const;
  // Counts so far, for the status line.
  std::uint64_t documentsHandedOver() const { return documents_.load(std::memory_order_relaxed); }
  std::uint64_t jobsHandled() const { return jobsHandled_.load(std::memory_order_relaxed); }
  std::uint64_t jobsFailed() const { return jobsFailed_.load(std::memory_order_relaxed); }

 private:
  using Counter = std::atomic<std::uint64_t>;
  static constexpr std::size_t kStatusSlots = 601;  // 0 none, 100..599, 600 other
  static void add(Counter& counter, std::uint64_t by = 1) {
    counter.fetch_add(by, std::memory_order_relaxed);
  }
  static std::size_t statusSlot(int status);

  const WallTime processStart_;
  Counter jobsHandled_{0};
  Counter jobsFailed_{0};
  Counter jobsSkipped_{0};
  Counter documents_{0};
  Counter documentBytes_{0};
  std::array<Counter, kHandOverBuckets.size() + 1> handOverBuckets_{};  // last is +Inf
  Counter handOverNanos_{0};
  std::array<std::array<Counter, kStatusSlots>, kRequestPathCount> requests_{};
  Counter tokenRefreshes_{0};
  std::atomic<int> pushConnected_{0};
  Counter pushReconnects_{0};
  mutable std::mutex proxyMutex_;
  std::string pushProxy_;
  Counter pushEvents_{0};
  std::atomic<std::int64_t> lastEventNanos_{0};  // since the epoch; 0 = never
  std::atomic<std::int64_t> lastPassNanos_{0};
};

}  // namespace quonserver::ops
