// SPDX-License-Identifier: Apache-2.0
// The relay's counters, gauges and histograms, kept in a prometheus-cpp registry:
// updated from any thread, and rendered by the library in the Prometheus text exposition format
// (version 0.0.4). Label values come from fixed sets, or name the one proxy of the run: a
// request is counted under its path template and status, never under an id, a token or a query
// string.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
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
  // Upper bounds of the download duration buckets, in seconds; +Inf follows. A download counts
  // its tries and their time-outs, so the last bounds are minutes.
  static constexpr std::array<double, 12> kDownloadBuckets = {0.05, 0.1, 0.25, 0.5, 1,   2.5,
                                                              5,    10,  30,   60,  120, 300};
  // Status labels: 0 is "none" (no reply: connection, TLS or time-out), 100..599 the code,
  // anything else "other".
  static constexpr int kNoReply = 0;

  explicit Metrics(WallTime processStart);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void jobHandled();
  void jobFailed();
  void jobSkipped();
  // One document handed to the sender and accepted.
  void documentHandedOver(std::uint64_t bytes, std::chrono::nanoseconds took);
  // One document downloaded whole, tries included.
  void documentDownloaded(std::chrono::nanoseconds took);
  void httpRequest(RequestPath path, int status);
  void tokenRefreshed();
  void pushConnected(bool connected);
  void pushReconnect();
  // The proxy the push channel goes through ("http://host:port"), empty for none.
  void pushProxy(std::string shown);
  void eventReceived(WallTime at);
  void passCompleted(WallTime at);
  // The fallback poll's interval, zero when the relay lists jobs only on events: with it, a
  // pass completes at least this often, which an alert can hold the last pass's time to.
  void pollInterval(std::chrono::duration<double> interval);
  // The jobs the delivery journal holds back, as last read.
  void jobsHeldBack(std::size_t count);

  std::string render() const;
  // Counts so far, for the status line.
  std::uint64_t documentsHandedOver() const;
  std::uint64_t jobsHandled() const;
  std::uint64_t jobsFailed() const;

 private:
  struct Series;
  std::unique_ptr<Series> series_;
};

}  // namespace quonserver::ops
