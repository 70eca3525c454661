// SPDX-License-Identifier: Apache-2.0
// Writes the relay's /metrics text with every series moved once, on fixed figures, for the
// check by Prometheus's own parsers (check_metrics_text.py): the same text the listener serves.
#include <chrono>
#include <cstdio>
#include <string>

#include "quonserver/ops/device_status.h"
#include "quonserver/ops/metrics.h"

int main() {
  using namespace std::chrono_literals;
  using quonserver::ops::Metrics;
  using quonserver::ops::RequestPath;
  const auto start = std::chrono::system_clock::time_point(1'700'000'000s);
  Metrics metrics(start);
  metrics.jobHandled();
  metrics.jobHandled();
  metrics.jobFailed();
  metrics.jobSkipped();
  metrics.documentHandedOver(12345, 300ms);
  metrics.documentHandedOver(20'000'000'000, 42s);
  metrics.documentHandedOver(7, 500s);
  metrics.documentDownloaded(80ms);
  metrics.documentDownloaded(301s);
  metrics.httpRequest(RequestPath::auth, 200);
  metrics.httpRequest(RequestPath::quonJobList, 200);
  metrics.httpRequest(RequestPath::quonJobList, 200);
  metrics.httpRequest(RequestPath::updjob, 503);
  metrics.httpRequest(RequestPath::document, Metrics::kNoReply);
  metrics.httpRequest(RequestPath::describeSystem, 777);
  metrics.tokenRefreshed();
  metrics.pushConnected(true);
  metrics.pushReconnect();
  metrics.pushProxy("http://a\"b\\c\n:1");
  metrics.eventReceived(start + 1500ms);
  metrics.passCompleted(start + 60s);
  metrics.jobsHeldBack(2);
  metrics.pollInterval(std::chrono::duration<double>(2.5));

  quonserver::ops::DeviceStatus device;
  device.set({"stopped", {"media-needed", "media-empty-error", "bad label\"x"}, "Load paper"});

  const std::string text = metrics.render() + device.render();
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
