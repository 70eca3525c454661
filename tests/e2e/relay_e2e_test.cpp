// SPDX-License-Identifier: Apache-2.0
// The real relay against the real sandbox: start-up order, jobs, events, reconnection,
// signals and start-up failures, all over loopback. What needs time to pass (token expiry, the
// reconnect delay, an event lost while the channel is down) runs in relay_in_process_test.cpp
// on simulated time.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "tests/e2e/relay_harness.h"

namespace quonserver::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

const std::string kDocument = "%PDF-1.4\nend-to-end document\n%%EOF\n";

TEST(RelayEndToEnd, StartsInOrderAndSubscribesToPrefixPlusToken) {
  RelayHarness h;
  h.writeConfig(h.defaultConfig());
  h.startRelay();
  waitSubscribed(h);
  waitForListRequest(h);
  auto paths = h.requestPaths();
  ASSERT_GE(paths.size(), 4u);
  EXPECT_EQ(
      std::vector<std::string>(paths.begin(), paths.begin() + 4),
      (std::vector<std::string>{"/auth", "/describeSystem", "/getQuonToken", "/quonJobList"}));
  // The section sets the root logger to WARNING; start-up forces DEBUG on it.
  EXPECT_THAT(readFile(h.logFile()), HasSubstr("DEBUG root Started\n"));
  EXPECT_THAT(readFile(h.logFile()), HasSubstr("INFO root Authenticated\n"));
}

// Settings that work but are likely slips start the relay, with one WARNING each.
TEST(RelayEndToEnd, AShrinkingFactorAndACeilingBelowTheStartAreWarnedOfNotRefused) {
  RelayHarness h;
  json config = h.defaultConfig();
  config["retryDelayStart"] = 2;
  config["retryDelayFactor"] = 0.5;
  config["retryDelayMax"] = 1;
  h.writeConfig(config);
  h.startRelay();
  waitSubscribed(h);
  std::string id = h.submit(kDocument);
  ASSERT_TRUE(eventually([&] { return h.done(id); })) << readFile(h.logFile());
  const std::string log = readFile(h.logFile());
  const std::string warnings[] = {
      "WARNING root conf/quonserver.json: key \"retryDelayFactor\" is 0.5, below 1: the reconnect "
      "delay shrinks after each failed or lost connection, down to 0.5 s\n",
      "WARNING root conf/quonserver.json: key \"retryDelayMax\" is 1, below \"retryDelayStart\" "
      "(2): every reconnect delay after a failed or lost connection is at most 1 s\n"};
  for (const auto& warning : warnings) {
    auto at = log.find(warning);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << "logged twice: " << warning;
  }
  EXPECT_EQ(readFile(h.relayDir() / "relay.err"), "");
}

TEST(RelayEndToEnd, HandlesPendingJobsAtStartAndLaterJobsOnTheirEvent) {
  RelayHarness h;
  std::string early = h.submit(kDocument);  // nobody is subscribed yet: no event reaches the relay
  h.writeConfig(h.defaultConfig());
  h.startRelay();
  ASSERT_TRUE(eventually([&] { return h.done(early); })) << readFile(h.logFile());
  waitSubscribed(h);
  ASSERT_TRUE(eventually([&] {  // idle: the list was fetched again once the job was done
    auto paths = h.requestPaths();
    auto lastReport = std::find(paths.rbegin(), paths.rend(), "/updjob");
    return std::find(paths.rbegin(), lastReport, "/quonJobList") != lastReport;
  })) << readFile(h.logFile());
  const int eventsSent = h.status().at("wamp").at("eventsSent");

  std::string late = h.submit(kDocument + "second");
  ASSERT_TRUE(eventually([&] { return h.done(late); }, 5s)) << readFile(h.logFile());
  EXPECT_EQ(h.status().at("wamp").at("eventsSent"), eventsSent + 1);

  auto history = h.job(late).at("history");
  std::vector<std::string> statuses;
  for (const auto& e : history) statuses.push_back(e.at("status"));
  EXPECT_EQ(statuses, (std::vector<std::string>{"Downloading QUON", "Sending QUON", "Done QUON"}));
  auto files = h.spooled();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(readFile(files[0]), kDocument);
  EXPECT_EQ(readFile(files[1]), kDocument + "second");
}

TEST(RelayEndToEnd, ReconnectsAfterTheBrokerDropsAndStillHandlesJobs) {
  RelayHarness h;
  h.writeConfig(h.defaultConfig());
  h.startRelay();
  waitSubscribed(h);
  h.admin("POST", "/drop-websockets");
  ASSERT_TRUE(eventually([&] { return h.status().at("wamp").at("connections") == 2; }))
      << readFile(h.logFile());
  waitSubscribed(h);
  std::string id = h.submit(kDocument);
  EXPECT_TRUE(eventually([&] { return h.done(id); }, 5s)) << readFile(h.logFile());
}

// Every record also goes to stdout, a pipe whose reader has gone: the writes fail, the relay
// goes on, and says so on standard error once, not once a record.
TEST(RelayEndToEnd, KeepsDeliveringWhenTheReaderOfStdoutIsGone) {
  RelayHarness h;
  json config = h.defaultConfig();
  config["logging"]["handlers"]["out"] = {
      {"class", "logging.StreamHandler"}, {"level", "DEBUG"}, {"stream", "ext://sys.stdout"}};
  config["logging"]["root"]["handlers"] = {"file", "out"};
  h.writeConfig(config);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ChildProcess& relay = h.startRelay({}, {}, "/proc/self/fd/" + std::to_string(fds[1]));
  ::close(fds[0]);
  ::close(fds[1]);
  waitSubscribed(h);
  std::string id = h.submit(kDocument);
  EXPECT_TRUE(eventually([&] { return h.done(id); }, 5s)) << readFile(h.logFile());
  EXPECT_TRUE(relay.running()) << "status " << relay.wait(0ms).value_or(-1);
  const std::string err = readFile(h.relayDir() / "relay.err");
  EXPECT_THAT(err, HasSubstr("Logging error: [Errno 32] Broken pipe writing to standard output; "
                             "records to it are dropped until a write succeeds again\n"));
  EXPECT_EQ(err.find("Logging error"), err.rfind("Logging error")) << err;
}

struct StopCase {
  const char* name;
  int signal;
  bool requestInFlight;
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.name;
}

class RelayStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(RelayStops, WithStatusZeroWithinTwoSeconds) {
  RelayHarness h;
  h.writeConfig(h.defaultConfig());
  ChildProcess& relay = h.startRelay();
  waitSubscribed(h);
  if (GetParam().requestInFlight) {
    // The start-up pass must be over first: a request of it that arrived between the switch
    // and the count below would be held without counting as new.
    waitForListRequest(h);
    // Every reply of the service is held back (recorded on arrival, answered 30 s later): once
    // a request arrives after this, the worker sits inside it.
    h.admin("POST", "/faults", R"({"replyDelayMs": 30000})");
    size_t seen = h.requests().size();
    h.submit(std::string(4 << 20, 'x'));
    ASSERT_TRUE(eventually([&] { return h.requests().size() > seen; }));
  }
  auto before = std::chrono::steady_clock::now();
  relay.signal(GetParam().signal);
  auto status = relay.wait(2s);
  ASSERT_TRUE(status.has_value()) << "still running 2 s after the signal";
  EXPECT_EQ(*status, 0) << relay.stderrText();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(relay.stderrText(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, RelayStops,
                         ::testing::Values(StopCase{"TermIdle", SIGTERM, false},
                                           StopCase{"IntIdle", SIGINT, false},
                                           StopCase{"TermInRequest", SIGTERM, true},
                                           StopCase{"IntInRequest", SIGINT, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadStartCase {
  const char* name;
  bool dropServer;  // otherwise: --config names a missing file
  const char* message;
};

void PrintTo(const BadStartCase& c, std::ostream* os) {
  *os << c.name;
}

class RelayStartFailure : public ::testing::TestWithParam<BadStartCase> {};

TEST_P(RelayStartFailure, EndsWithStatusOneAndSendsNothing) {
  RelayHarness h;
  json config = h.defaultConfig();
  std::vector<std::string> args;
  if (GetParam().dropServer) {
    config.erase("server");
    h.writeConfig(config);
  } else {
    args = {"--config", "conf/absent.json"};
  }
  ChildProcess& relay = h.startRelay(args);
  auto status = relay.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  std::string err = relay.stderrText();
  EXPECT_THAT(err, HasSubstr(GetParam().message));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(h.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Config, RelayStartFailure,
                         ::testing::Values(BadStartCase{"NoServer", true, "\"server\""},
                                           BadStartCase{"MissingFile", false, "conf/absent.json"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quonserver::testing
