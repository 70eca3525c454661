// SPDX-License-Identifier: Apache-2.0
// The real relay printing to a real IPP printer on loopback (ippeveprinter), fed by the real
// sandbox: a job the printer aborts is not reported done and shows in /healthz and /metrics;
// a relay killed while the printer works on a job, started again, prints it once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "tests/e2e/relay_harness.h"
#include "tests/support/fake_notify_socket.h"
#include "tests/support/ipp_eve_printer.h"
#include "tests/support/prometheus_text.h"

namespace quonserver::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::vector<std::string> statuses(const nlohmann::json& job) {
  std::vector<std::string> out;
  for (const auto& h : job.at("history")) out.push_back(h.at("status").get<std::string>());
  return out;
}

TEST(RelayToIppPrinter, AnAbortedJobStaysListedAndThePrintersReasonsShow) {
  IppEvePrinter printer({.command = "echo 'STATE: +media-empty-error' >&2; exit 1"});
  RelayHarness h;
  auto config = h.defaultConfig();
  config["port"] = {{"uri", printer.uri()}, {"jobTimeout", 30}};
  config["metricsListen"] = "127.0.0.1:0";
  h.writeConfig(config);
  FakeNotifySocket notify((h.dir() / "notify").string());
  h.startRelay({}, {{"NOTIFY_SOCKET", notify.path()}, {"WATCHDOG_USEC", std::nullopt}});
  const std::string base = "http://" + listenerAddress(h.logFile());
  const std::string id = h.submit("%PDF-1.4\nnever printed\n%%EOF\n");
  ASSERT_TRUE(eventually(
      [&] { return readFile(h.logFile()).find("aborted job") != std::string::npos; }, 30s))
      << readFile(h.logFile());
  EXPECT_THAT(readFile(h.logFile()), HasSubstr("media-empty"));
  EXPECT_FALSE(h.done(id));
  const auto seen = statuses(h.job(id));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "Done QUON"), 0) << ::testing::PrintToString(seen);

  // The printer's reasons after the abort reach the operator.
  PromText metrics;
  ASSERT_TRUE(eventually([&] {
    auto [status, body] = httpGet(base + "/metrics");
    if (status != 200) return false;
    metrics = parsePrometheusText(body);
    return metrics.families.count("quonserver_device_state_reason") > 0;
  })) << readFile(h.logFile());
  EXPECT_EQ(metrics.value("quonserver_device_state", {{"state", "idle"}}), 1);
  EXPECT_EQ(metrics.value("quonserver_device_state_reason", {{"reason", "media-empty-report"}}), 1);
  EXPECT_THAT(httpGet(base + "/healthz").second, HasSubstr("printer idle (media-empty-report)"));
  // And the systemd status line, which follows within its period.
  std::string status;
  for (int i = 0; i < 50 && status.find("; printer idle (media-empty-report)") == std::string::npos;
       ++i) {
    auto datagram = notify.receive();
    ASSERT_TRUE(datagram) << "no datagram within 5 s; last " << status;
    if (datagram->rfind("STATUS=", 0) == 0) status = *datagram;
  }
  EXPECT_THAT(status, HasSubstr("; printer idle (media-empty-report)"));
}

TEST(RelayToIppPrinter, ARelayKilledWhileThePrinterWorksPrintsTheDocumentOnce) {
  IppEvePrinter printer({.command = "sleep 3"});
  RelayHarness h;
  auto config = h.defaultConfig();
  config["port"] = printer.uri();
  h.writeConfig(config);
  ChildProcess* relay = &h.startRelay();
  const std::string document = "%PDF-1.4\nprinted once\n%%EOF\n";
  const std::string id = h.submit(document);
  ASSERT_TRUE(eventually([&] { return printer.history().size() == 1; }, 30s))
      << readFile(h.logFile());
  relay->signal(SIGKILL);
  relay->wait(10s);
  EXPECT_FALSE(h.done(id));

  relay = &h.startRelay();
  ASSERT_TRUE(eventually([&] { return h.done(id); }, 60s)) << readFile(h.logFile());
  const auto history = printer.history();
  ASSERT_EQ(history.size(), 1u) << ::testing::PrintToString(history);
  EXPECT_THAT(history[0], HasSubstr(" completed"));
  ASSERT_EQ(printer.spooled().size(), 1u);
  EXPECT_EQ(readFile(printer.spooled()[0]), document);
}

}  // namespace
}  // namespace quonserver::testing
