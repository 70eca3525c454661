// SPDX-License-Identifier: Apache-2.0
// start() in this process against the real sandbox, on simulated time: the relay runs on a
// thread of the test, the sandbox hands it jobs over the push channel and the REST service
// (loopback, real TLS and WebSocket frames), and the test moves the relay's clock to make its
// delays pass: token expiry, the pause after a failed pass, the reconnect delay, the poll.
// Sockets still wait in real time. advance() returns once every wait of the relay has seen the
// new time, with how many ended, so "nothing happened" is a fact read after the instant in
// question, not a guess after a real pause.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quonserver/app/relay.h"
#include "quonserver/journal/delivery_journal.h"
#include "quonserver/journal/sqlite_handle.h"
#include "quonserver/text/sha256.h"
#include "quonserver/time/simulated_time.h"
#include "tests/e2e/relay_harness.h"
#include "tests/support/prometheus_text.h"

namespace quonserver::testing {
namespace {

using ::testing::Contains;
using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// What the sender was handed, by job id, in order.
struct Deliveries {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> documents;
  std::vector<std::pair<std::string, std::string>> all() {
    std::lock_guard lock(mutex);
    return documents;
  }
};

class MemorySender : public Sender {
 public:
  explicit MemorySender(Deliveries& deliveries) : deliveries_(deliveries) {}
  void processPdf(std::string_view document, std::string_view jobId) override {
    std::lock_guard lock(deliveries_.mutex);
    deliveries_.documents.emplace_back(jobId, document);
  }
  void deactivate() override {}

 private:
  Deliveries& deliveries_;
};

std::vector<std::string> statuses(const nlohmann::json& job) {
  std::vector<std::string> out;
  for (const auto& entry : job.at("history")) out.push_back(entry.at("status").get<std::string>());
  return out;
}

long count(const std::vector<std::string>& paths, const std::string& path) {
  return std::count(paths.begin(), paths.end(), path);
}

int wamp(const RelayHarness& h, const char* figure) {
  return h.status().at("wamp").at(figure).get<int>();
}

const std::string kInProcessDocument = "%PDF-1.4\nin-process document\n%%EOF\n";

class RelayInProcess : public ::testing::Test {
 protected:
  RelayInProcess() {
    config = h.defaultConfig();
    config["journal"] = (h.relayDir() / "state" / "journal.sqlite").string();
    // The reconnect delay starts at 5 s and doubles: 10 s after a lost session.
    config["retryDelayStart"] = 5;
    config["retryDelayFactor"] = 2;
    config["retryDelayMax"] = 60;
    relay.state.cacertPath = (h.relayDir() / "conf" / "cacert.pem").string();
    relay.makeSender = [this](const nlohmann::json&) -> std::unique_ptr<Sender> {
      return std::make_unique<MemorySender>(deliveries);
    };
  }

  ~RelayInProcess() override {
    if (running.valid()) {
      requestStop(relay, 0);
      running.wait_for(30s);
    }
  }

  // Starts the relay and returns once it is subscribed and idle.
  void start() {
    h.writeConfig(config);
    running = std::async(std::launch::async, [this] {
      quonserver::start(relay, Parms{(h.relayDir() / "conf" / "quonserver.json").string()});
    });
    ASSERT_NO_FATAL_FAILURE(waitSubscribed(h));
    ASSERT_NO_FATAL_FAILURE(waitIdle());
  }

  // Runs `f` on the reactor thread, after whatever the reactor was handed before.
  template <class F>
  auto onReactor(F f) {
    auto done = std::make_shared<std::promise<decltype(f())>>();
    auto result = done->get_future();
    relay.reactor.callFromThread([done, f] { done->set_value(f()); });
    if (result.wait_for(10s) != std::future_status::ready)
      throw std::runtime_error("the reactor does not turn");
    return result.get();
  }

  // The worker waits for an event and nothing has woken it: it is inside its one wait, which
  // has looked at the wake flag and found it clear. The reactor first finishes what it was
  // doing, so that a subscription just made has also woken the worker.
  void waitIdle() {
    onReactor([] { return true; });
    ASSERT_TRUE(eventually([&] {
      return time.waiting() == 1 && time.advance(0s) == 0 &&
             relay.activity.snapshot().state == ops::WorkerState::waiting;
    })) << readFile(h.logFile());
  }

  void waitDone(const std::string& id) {
    ASSERT_TRUE(eventually([&] { return h.done(id); }, 30s)) << readFile(h.logFile());
  }

  RelayHarness h;
  nlohmann::json config;
  Deliveries deliveries;
  time::SimulatedTime time{time::WallTime(1'700'000'000s)};
  Relay relay{time};  // destroyed before the sandbox and the time source go
  std::future<void> running;
};

TEST_F(RelayInProcess, DeliversAJobThenStopsAndJoinsItsWorker) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string id = h.submit(kInProcessDocument);
  ASSERT_NO_FATAL_FAILURE(waitDone(id));
  // After the job the worker fetches the list once more; a stop inside that request is not
  // waited for, so the join is asserted once it waits for the next event.
  ASSERT_NO_FATAL_FAILURE(waitIdle());

  requestStop(relay, 0);
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready) << "start() did not return";
  running.get();  // rethrows what start() threw, if anything
  EXPECT_FALSE(relay.workerLeftRunning.load()) << "the idle worker was not joined";
  EXPECT_EQ(relay.exitStatus.load(), 0);

  EXPECT_THAT(statuses(h.job(id)), ElementsAre("Downloading QUON", "Sending QUON", "Done QUON"));
  // The sender is given the id as the records show it: a string id quoted.
  EXPECT_THAT(deliveries.all(),
              ElementsAre(std::make_pair(nlohmann::json(id).dump(), kInProcessDocument)));
  // The status line's counters saw the same job.
  EXPECT_EQ(relay.metrics.jobsHandled(), 1u);
  EXPECT_EQ(relay.metrics.documentsHandedOver(), 1u);
}

// A stop while the service does not answer the job list: the request is cut, start() returns
// and the worker is joined, with nothing left running and no ERROR.
TEST_F(RelayInProcess, AStopInsideARequestCutsItAndJoinsTheWorker) {
  ASSERT_NO_FATAL_FAILURE(start());
  h.admin("POST", "/faults", R"({"stall": true})");
  relay.state.quonEvent.set();
  ASSERT_TRUE(eventually([&] {
    return relay.activity.snapshot().state == ops::WorkerState::request;
  })) << readFile(h.logFile());

  requestStop(relay, 0);
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready) << "start() did not return";
  running.get();
  EXPECT_FALSE(relay.workerLeftRunning.load()) << "the worker was left inside the request";
  const std::string log = readFile(h.logFile());
  EXPECT_THAT(log, HasSubstr("INFO root Job list pass ended while fetching the job list, the "
                             "relay is stopping: "));
  EXPECT_THAT(log, Not(HasSubstr("ERROR")));
}

// The sandbox's tokens live an hour of real time, so only the relay's own clock can make it
// ask for a new one: not a second before the hour is over, and then before the next request.
TEST_F(RelayInProcess, AsksForANewTokenOnlyOnceItsLifetimeHasPassed) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(count(h.requestPaths(), "/auth"), 1);

  EXPECT_EQ(time.advance(3599s), 0u);
  h.admin("DELETE", "/requests");
  const std::string early = h.submit(kInProcessDocument);
  ASSERT_NO_FATAL_FAILURE(waitDone(early));
  ASSERT_NO_FATAL_FAILURE(waitIdle());
  EXPECT_EQ(count(h.requestPaths(), "/auth"), 0) << "asked for a token that was still valid";

  h.admin("DELETE", "/requests");
  EXPECT_EQ(time.advance(2s), 0u);  // past the hour; nothing is asked until something is due
  EXPECT_THAT(h.requestPaths(), IsEmpty());
  const std::string late = h.submit(kInProcessDocument + "late");
  ASSERT_NO_FATAL_FAILURE(waitDone(late));
  const auto paths = h.requestPaths();
  ASSERT_GE(paths.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 2),
            (std::vector<std::string>{"/auth", "/quonJobList"}));
  EXPECT_EQ(count(paths, "/auth"), 1);
}

// A pass that fails is followed by a 10 s pause; only then is the list asked for again.
TEST_F(RelayInProcess, RetriesAFailedPassAfterItsTenSecondPause) {
  ASSERT_NO_FATAL_FAILURE(start());
  h.admin("POST", "/faults", R"({"invalidJobList": true})");
  h.admin("DELETE", "/requests");
  const std::string id = h.submit(kInProcessDocument);
  ASSERT_TRUE(eventually([&] {
    return relay.activity.snapshot().state == ops::WorkerState::pause && time.waiting() == 1;
  })) << readFile(h.logFile());
  EXPECT_EQ(relay.activity.snapshot().timeout, 10s);
  EXPECT_EQ(count(h.requestPaths(), "/quonJobList"), 1);
  h.admin("POST", "/faults", R"({"invalidJobList": false})");

  EXPECT_EQ(time.advance(9999ms), 0u) << "the pause ended early";
  EXPECT_EQ(count(h.requestPaths(), "/quonJobList"), 1);
  EXPECT_EQ(time.advance(1ms), 1u);
  ASSERT_NO_FATAL_FAILURE(waitDone(id));
  EXPECT_THAT(statuses(h.job(id)), ElementsAre("Downloading QUON", "Sending QUON", "Done QUON"));
}

// Another program holds the journal's write lock beyond the busy time-out, so the job list
// cannot be recorded and nothing is delivered: /healthz (over its real listener) and the status
// line say so, naming the journal, until the pass after the pause records a listing again.
TEST_F(RelayInProcess, AJournalThatCannotRecordTheJobListMakesTheRelayUnhealthyUntilItCan) {
  config["metricsListen"] = "127.0.0.1:0";
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string base = "http://" + listenerAddress(h.logFile());
  EXPECT_EQ(httpGet(base + "/healthz"), std::make_pair(200L, std::string("ok\n")));
  const std::string journal = config["journal"].get<std::string>();
  const std::string fault = journal + ": cannot record the job list: database is locked";
  std::string id;
  {
    journal::SqliteDatabase other(journal);
    journal::SqliteTransaction hold(other);
    id = h.submit(kInProcessDocument);
    ASSERT_TRUE(eventually(
        [&] {
          return relay.activity.snapshot().state == ops::WorkerState::pause && time.waiting() == 1;
        },
        30s))
        << readFile(h.logFile());
    EXPECT_EQ(httpGet(base + "/healthz"), std::make_pair(503L, fault + "\n"));
    EXPECT_THAT(onReactor([&] { return statusLine(relay); }),
                StartsWith("delivery journal failing: " + fault + "; push "));
  }
  EXPECT_THAT(deliveries.all(), IsEmpty());
  time.advance(10s);
  ASSERT_NO_FATAL_FAILURE(waitDone(id));
  EXPECT_EQ(httpGet(base + "/healthz"), std::make_pair(200L, std::string("ok\n")));
  EXPECT_THAT(onReactor([&] { return statusLine(relay); }), Not(HasSubstr("journal")));
  EXPECT_THAT(deliveries.all(), SizeIs(1));
}

// A job the journal holds back: /healthz (over its real listener) names it and the command that
// releases it, the gauge counts it, and it is not handed over. Released while the relay runs,
// as an operator does (its count reset in the journal), it is handed over at the next pass and
// the relay is healthy again.
TEST_F(RelayInProcess, AHeldBackJobMakesTheRelayUnhealthyUntilItIsReleased) {
  config["metricsListen"] = "127.0.0.1:0";
  std::string base;
  const std::string journal = config["journal"].get<std::string>();
  const std::string id = h.submit(kInProcessDocument);
  const std::string idJson = nlohmann::json(id).dump();
  {
    journal::DeliveryJournal cutOff(journal, time);
    cutOff.handingOver(idJson, h.job(id).at("href").get<std::string>(),
                       text::sha256Hex(kInProcessDocument));
    cutOff.holdBack(idJson, journal::kCutOffLimit);
  }
  auto heldBackGauge = [&] {
    return parsePrometheusText(httpGet(base + "/metrics").second)
        .value("quonserver_jobs_held_back");
  };
  h.writeConfig(config);
  running = std::async(std::launch::async, [this] {
    quonserver::start(relay, Parms{(h.relayDir() / "conf" / "quonserver.json").string()});
  });
  ASSERT_NO_FATAL_FAILURE(waitSubscribed(h));
  base = "http://" + listenerAddress(h.logFile());
  // The pass that finds it listed fails it, and the worker pauses.
  ASSERT_TRUE(eventually(
      [&] {
        return relay.activity.snapshot().state == ops::WorkerState::pause && time.waiting() == 1;
      },
      30s))
      << readFile(h.logFile());
  const std::string unhealthy =
      "job " + id + " held back; release it with: quonctl release " + id + "\n";
  EXPECT_EQ(httpGet(base + "/healthz"), std::make_pair(503L, unhealthy));
  EXPECT_EQ(heldBackGauge(), 1);
  EXPECT_THAT(readFile(h.logFile()), HasSubstr("Job " + idJson + " is not handed over"));
  EXPECT_THAT(deliveries.all(), IsEmpty());

  {
    journal::SqliteDatabase other(journal);
    other.execute(("UPDATE deliveries SET cut_offs = 0 WHERE job_id = '" + idJson + "'").c_str());
    ASSERT_EQ(other.changes(), 1);
  }
  // Until the next pass reads the journal, the last reading stands.
  EXPECT_EQ(httpGet(base + "/healthz"), std::make_pair(503L, unhealthy));
  time.advance(10s);
  ASSERT_NO_FATAL_FAILURE(waitDone(id));
  ASSERT_TRUE(eventually([&] { return httpGet(base + "/healthz").first == 200; }))
      << httpGet(base + "/healthz").second;
  EXPECT_EQ(httpGet(base + "/healthz"), std::make_pair(200L, std::string("ok\n")));
  EXPECT_EQ(heldBackGauge(), 0);
  EXPECT_THAT(deliveries.all(), ElementsAre(std::make_pair(idJson, kInProcessDocument)));
}

// The broker drops the channel: the delay published as retryDelay grows from 5 to 10, the
// reconnect is due 10 s on, and the sandbox sees no new connection until that time has passed.
TEST_F(RelayInProcess, ReconnectsOnlyOnceTheReconnectDelayHasPassed) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(relay.state.retryDelay.load(), 5);  // reset by the authentication
  ASSERT_EQ(wamp(h, "connections"), 1);

  h.admin("POST", "/drop-websockets");
  ASSERT_TRUE(eventually([&] { return relay.state.retryDelay.load() == 10; }))
      << readFile(h.logFile());
  EXPECT_THAT(onReactor([&] { return relay.reactor.pendingDelays(); }), Contains(10.0));

  EXPECT_EQ(time.advance(9999ms), 0u);
  // The reactor has run what fell due by now: the reconnect still waits.
  EXPECT_THAT(onReactor([&] { return relay.reactor.pendingDelays(); }),
              Contains(DoubleNear(0.001, 1e-6)));
  EXPECT_EQ(wamp(h, "connections"), 1);

  time.advance(1ms);
  ASSERT_TRUE(eventually([&] { return wamp(h, "connections") == 2; })) << readFile(h.logFile());
  ASSERT_NO_FATAL_FAILURE(waitSubscribed(h));
  EXPECT_EQ(relay.state.retryDelay.load(), 5);
  const std::string id = h.submit(kInProcessDocument);
  ASSERT_NO_FATAL_FAILURE(waitDone(id));
}

// An event published while the channel is down reaches nobody and wakes nothing; the new
// session itself makes the worker look at the list.
TEST_F(RelayInProcess, AJobSubmittedWhileTheChannelIsDownIsDeliveredAfterTheReconnect) {
  ASSERT_NO_FATAL_FAILURE(start());
  h.admin("POST", "/drop-websockets");
  ASSERT_TRUE(eventually([&] { return relay.state.retryDelay.load() == 10; }))
      << readFile(h.logFile());
  h.admin("DELETE", "/requests");
  const int eventsSent = wamp(h, "eventsSent");

  const std::string id = h.submit(kInProcessDocument);
  EXPECT_EQ(wamp(h, "eventsSent"), eventsSent) << "the event reached a subscriber";
  EXPECT_EQ(time.advance(9999ms), 0u) << "the worker was woken while the channel was down";
  EXPECT_EQ(count(h.requestPaths(), "/quonJobList"), 0);

  time.advance(1ms);  // the reconnect, whose session wakes the worker
  ASSERT_NO_FATAL_FAILURE(waitDone(id));
  EXPECT_EQ(wamp(h, "eventsSent"), eventsSent);
  EXPECT_EQ(wamp(h, "connections"), 2);
}

// Once the broker goes silent (the connection stays open, no event comes through), a job is
// delivered by the fallback poll when "pollInterval" is set, and never without it.
struct PollCase {
  const char* name;
  std::optional<int> pollInterval;
};

void PrintTo(const PollCase& c, std::ostream* os) {
  *os << c.name;
}

class RelayInProcessPoll : public RelayInProcess, public ::testing::WithParamInterface<PollCase> {};

TEST_P(RelayInProcessPoll, DeliversAJobWithoutAnEventOnlyWhenSet) {
  const auto interval = GetParam().pollInterval;
  if (interval) config["pollInterval"] = *interval;
  ASSERT_NO_FATAL_FAILURE(start());
  h.admin("POST", "/faults", R"({"silent": true})");
  h.admin("DELETE", "/requests");
  const std::string id = h.submit(kInProcessDocument);

  if (interval) {
    EXPECT_EQ(time.advance(std::chrono::seconds(*interval) - 1ms), 0u);
    EXPECT_EQ(count(h.requestPaths(), "/quonJobList"), 0);
    EXPECT_EQ(time.advance(1ms), 1u);
    ASSERT_NO_FATAL_FAILURE(waitDone(id));
  } else {
    EXPECT_EQ(time.advance(24h), 0u) << "the worker woke without an event";
    EXPECT_FALSE(h.done(id));
    EXPECT_EQ(count(h.requestPaths(), "/quonJobList"), 0);
  }
  // The push link never dropped: the broker just stopped talking.
  EXPECT_EQ(wamp(h, "connections"), 1);
}

INSTANTIATE_TEST_SUITE_P(Config, RelayInProcessPoll,
                         ::testing::Values(PollCase{"PollEveryMinute", 60},
                                           PollCase{"NoPollKey", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// The relay's clock is not the sockets' clock: a minute of simulated time passing while a
// document trickles in does not make the transfer look too slow, and it is fetched once.
TEST_F(RelayInProcess, ADownloadUnderWayOutlivesAnAdvanceOfTheRelaysTime) {
  ASSERT_NO_FATAL_FAILURE(start());
  h.admin("POST", "/faults", R"({"bodyTrickleMs": 20})");
  const std::string document = kInProcessDocument + std::string(60, ' ');
  const std::string id = h.submit(document);
  ASSERT_TRUE(eventually([&] {
    const auto now = relay.activity.snapshot();
    return now.state == ops::WorkerState::download && now.received > 0;
  })) << readFile(h.logFile());

  time.advance(61s);  // two whole windows of the transfer's pace bound
  ASSERT_NO_FATAL_FAILURE(waitDone(id));
  EXPECT_THAT(deliveries.all(), ElementsAre(std::make_pair(nlohmann::json(id).dump(), document)));
  const auto paths = h.requestPaths();
  EXPECT_EQ(std::count_if(paths.begin(), paths.end(),
                          [](const std::string& p) { return p.starts_with("/documents/"); }),
            1);
}

}  // namespace
}  // namespace quonserver::testing
