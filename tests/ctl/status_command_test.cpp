// SPDX-License-Identifier: Apache-2.0
// `quonctl status` against a real listener on loopback serving the page's JSON: the text an
// operator reads, with the relay's texts made safe for a terminal; and each way of not getting
// an answer named in one line with exit status 1.
#include "quonserver/ctl/status_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "quonserver/ops/metrics_server.h"
#include "quonserver/ops/status_page.h"
#include "quonserver/time/system_time.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace quonserver::ctl {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using quonserver::testing::eventually;

// A fixed instant, so every time in the expected text is kNow minus a set offset and the test does
// not depend on the clock.
const time::WallTime kNow = time::WallTime(std::chrono::seconds(1797325923));

// These facts fill each section of the text: two hours of uptime, a push state with a proxy, a
// device with reasons and a message, one held-back job, twelve jobs (more than the default shown)
// and one ERROR record.
ops::StatusFacts facts() {
  ops::StatusFacts f;
  f.version = "0.1.0";
  f.now = kNow;
  f.started = kNow - 2h;
  f.push = {.state = "subscribed", .since = kNow - 1h, .proxy = "http://proxy.example:3128"};
  f.workerText = "worker waiting";
  f.device = DeviceState{"stopped", {"media-empty-error"}, "Load paper"};
  f.heldBack = {{.id = "\"job-4\"", .link = "/d/4", .since = kNow - 30min, .cutOffs = 3}};
  // Job i started i minutes before kNow and carries 100*i bytes, so job 1 is the newest and job
  // 10, with 1000 bytes, is the last of the default ten; jobs 11 and 12 are left out.
  for (int i = 1; i <= 12; ++i)
    f.jobs.push_back({.id = std::to_string(i),
                      .started = kNow - std::chrono::minutes(i),
                      .statuses = {{"Done QUON", kNow}},
                      .bytes = 100u * i,
                      .outcome = JobOutcome::handled,
                      .duration = 1500ms});
  f.jobs[0].outcome = JobOutcome::failed;
  // This is a raw escape sequence in the relay's text: the expected line shows it as the
  // characters \x1b, and no ESC byte may reach the terminal.
  f.jobs[0].error = "printer said \x1b[2Jno";
  f.records = {{kNow, "ERROR", "root", "Sender failed on job 1"}};
  return f;
}

// A real listener serving the status JSON, as the relay's does.
class StatusCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the kernel choose a free port, which is read back below through localEndpoint so
    // that tests never share one.
    server_.emplace(
        ioc_, time_, "127.0.0.1:0",
        [] {
          return ops::HealthReport{true, ""};
        },
        [] { return std::string(); });
    // The JSON is rebuilt from facts() on each request and dumped with indent 2; the --json case
    // compares parsed values, so the layout does not matter.
    server_->serveStatus([] { return std::string("<p>page</p>"); },
                         [] { return ops::statusJson(facts()).dump(2); });
    address_ = "127.0.0.1:" + std::to_string(server_->localEndpoint().port());
    // The work guard keeps run() from returning while no handler is pending, so the servers keep
    // answering between requests.
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    // The servers are destroyed on the thread that runs their handlers. The reset is posted before
    // the guard is dropped, so run() still executes it, then runs out of work and returns, and
    // join ends.
    boost::asio::post(ioc_, [this] {
      server_.reset();
      plain_.reset();
    });
    guard_.reset();
    thread_.join();
  }
  // Both streams are emptied first, so each call's output is checked on its own.
  int run(const StatusOptions& options) {
    out_.str({});
    err_.str({});
    return runStatus(options, out_, err_);
  }

  time::SystemTime time_;
  boost::asio::io_context ioc_;
  // Declared after ioc_ because its constructor takes ioc_'s executor.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{
      ioc_.get_executor()};
  std::optional<ops::MetricsServer> server_;
  // Only ARelayWithoutTheStatusPageIsNamed creates it, on the io thread.
  std::optional<ops::MetricsServer> plain_;  // one without the status page
  std::thread thread_;
  std::string address_;
  std::ostringstream out_, err_;
};

TEST_F(StatusCommandTest, PrintsTheRelaysStatusForATerminal) {
  ASSERT_EQ(run({.address = address_}), 0) << err_.str();
  const std::string text = out_.str();
  for (const char* line : {
           "quonserver 0.1.0, up 2 h 0 min (since 2026-12-15 07:12:03 UTC)\n",
           "Push:      subscribed since 2026-12-15 08:12:03 UTC via proxy "
           "http://proxy.example:3128\n",
           "Worker:    worker waiting\n",
           "Device:    stopped (media-empty-error): Load paper\n",
           "Held back: 1\n  job \"job-4\" since 2026-12-15 08:42:03 UTC, cut off 3 times; "
           "release with: quonctl release job-4\n",
           "Last jobs: 10 of 12\n",
           "  2026-12-15 09:11:03 UTC  job 1  failed  100 bytes  1.50 s  last status Done QUON: "
           "printer said \\x1b[2Jno\n",
           "  2026-12-15 09:02:03 UTC  job 10  handled  1000 bytes  1.50 s  last status Done "
           "QUON\n",
           "Last warnings and errors:\n  2026-12-15 09:12:03 UTC ERROR Sender failed on job 1\n",
       })
    EXPECT_THAT(text, HasSubstr(line));
  EXPECT_THAT(text, Not(HasSubstr("job 11 ")));
  EXPECT_THAT(text, Not(HasSubstr("\x1b")));
  EXPECT_EQ(err_.str(), "");

  // jobs raises how many jobs are listed, here to all twelve.
  ASSERT_EQ(run({.address = address_, .jobs = 12}), 0);
  EXPECT_THAT(out_.str(), HasSubstr("Last jobs: 12 of 12\n"));
  ASSERT_EQ(run({.address = address_, .json = true}), 0);
  // With json, the page's JSON is printed as it came, which is checked against the facts as parsed
  // values.
  EXPECT_EQ(nlohmann::json::parse(out_.str()), ops::statusJson(facts()));
}

TEST_F(StatusCommandTest, TheAddressComesFromTheConfigurationsMetricsListen) {
  quonserver::testing::TempDir dir;
  const auto config = dir.path() / "quonserver.json";
  std::ofstream(config) << nlohmann::json({{"metricsListen", address_}}).dump();
  ASSERT_EQ(run({.config = config.string()}), 0) << err_.str();
  EXPECT_THAT(out_.str(), HasSubstr("quonserver 0.1.0"));

  // Rewriting the file truncates it, so it now lacks metricsListen, which is an error that points
  // to --address.
  std::ofstream(config) << nlohmann::json({{"server", "https://x"}}).dump();
  EXPECT_EQ(run({.config = config.string()}), 1);
  EXPECT_EQ(err_.str(), "quonctl: " + config.string() +
                            ": no \"metricsListen\", so the relay serves no status (--address "
                            "names where it listens)\n");
}

TEST_F(StatusCommandTest, NoAnswerIsOneLineAndStatusOne) {
  // A port nobody listens on: the listener's, once closed.
  boost::asio::post(ioc_, [this] { server_->close(); });
  // Once it is closed (a client caught in the closing sees its connection reset instead).
  ASSERT_TRUE(eventually([&] {
    // Each attempt allows 2 s, and the loop ends once the failure happens at connect, which is the
    // state after the listener has fully closed.
    return run({.address = address_, .timeout = 2s}) == 1 &&
           err_.str().find("/status.json: connect: ") != std::string::npos;
  })) << err_.str();
  EXPECT_EQ(err_.str(),
            "quonctl: http://" + address_ + "/status.json: connect: Connection refused\n");
  EXPECT_EQ(out_.str(), "");

  // An address without a colon fails before any connection is made, and the error quotes it.
  EXPECT_EQ(run({.address = "no-port-here"}), 1);
  EXPECT_EQ(err_.str(), "quonctl: \"no-port-here\": expected host:port\n");
}

TEST_F(StatusCommandTest, ARelayWithoutTheStatusPageIsNamed) {
  std::promise<std::string> plainAddress;
  // plain_ is built on the io thread like server_, and the promise hands its chosen port back to
  // the test thread, which blocks at get() until then.
  boost::asio::post(ioc_, [&] {
    plain_.emplace(
        ioc_, time_, "127.0.0.1:0",
        [] {
          return ops::HealthReport{true, ""};
        },
        [] { return std::string(); });
    plainAddress.set_value("127.0.0.1:" + std::to_string(plain_->localEndpoint().port()));
  });
  const std::string address = plainAddress.get_future().get();
  // This server never had serveStatus called, so /status.json answers 404 and quonctl explains
  // why.
  EXPECT_EQ(run({.address = address}), 1);
  EXPECT_EQ(err_.str(), "quonctl: http://" + address +
                            "/status.json: status 404 (a relay older than the status page "
                            "answers 404)\n");
}

}  // namespace
}  // namespace quonserver::ctl
