// SPDX-License-Identifier: Apache-2.0
// The real relay's graceful stop against the real sandbox: with "stopGraceSeconds" a stop signal
// lets a hand-over under way finish and be reported done, abandons a download at once, and is
// cut short by a second signal or by the end of the grace; SIGHUP stops nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "quonserver/journal/delivery_journal.h"
#include "quonserver/time/system_time.h"
#include "tests/e2e/relay_harness.h"

namespace quonserver::testing {
namespace {

using namespace std::chrono_literals;
using journal::DeliveryState;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kStopDocument = "%PDF-1.4\ngraceful stop document\n%%EOF\n";

std::vector<std::string> statusesOf(RelayHarness& h, const std::string& id) {
  const nlohmann::json job = h.job(id);
  std::vector<std::string> out;
  for (const auto& entry : job.at("history")) out.push_back(entry.at("status").get<std::string>());
  return out;
}

// Waits until the job's last reported status is `status`.
void waitForStatus(RelayHarness& h, const std::string& id, const std::string& status) {
  ASSERT_TRUE(eventually([&] {
    auto statuses = statusesOf(h, id);
    return !statuses.empty() && statuses.back() == status;
  })) << readFile(h.logFile());
}

// A relay whose sender pauses `pauseMs` twice in each hand-over (before the document is in
// place and after), stopping with a grace of `grace`; with health served on `metricsListen`
// when one is given.
ChildProcess& startRelay(RelayHarness& h, double grace, int pauseMs = 0,
                         const std::string& metricsListen = {}) {
  auto config = h.defaultConfig();
  config["stopGraceSeconds"] = grace;
  config["journal"] = (h.relayDir() / "state" / "journal.sqlite").string();
  if (!metricsListen.empty()) config["metricsListen"] = metricsListen;
  h.writeConfig(config);
  ChildProcess& relay = h.startRelay({}, {{"QUONPUSH2_TEST_DELAY_MS", std::to_string(pauseMs)}});
  waitSubscribed(h);
  return relay;
}

std::optional<DeliveryState> journalState(RelayHarness& h, const std::string& id) {
  time::SystemTime clock;
  auto entry = journal::DeliveryJournal(h.relayDir() / "state" / "journal.sqlite", clock)
                   .find("\"" + id + "\"");
  if (!entry) return std::nullopt;
  return entry->state;
}

// SIGTERM comes as a 3 s hand-over begins; the grace of 10 s lets it end: the document
// reaches the device, the service hears "Done QUON", the journal has it, status 0.
TEST(RelayGracefulStop, AHandOverUnderWayFinishesAndIsReportedDone) {
  RelayHarness h;
  ChildProcess& relay = startRelay(h, 10, 1500);
  const std::string id = h.submit(kStopDocument);
  waitForStatus(h, id, "Sending QUON");

  relay.signal(SIGTERM);
  EXPECT_EQ(relay.wait(20s), 0) << readFile(h.logFile());

  EXPECT_THAT(statusesOf(h, id), ElementsAre("Downloading QUON", "Sending QUON", "Done QUON"));
  auto files = h.spooled();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(readFile(files[0]), kStopDocument);
  const auto state = journalState(h, id);
  ASSERT_TRUE(state);
  EXPECT_NE(*state, DeliveryState::handingOver);
  const std::string log = readFile(h.logFile());
  EXPECT_THAT(log, HasSubstr("INFO root SIGTERM: stopping; no new job is started, a hand-over "
                             "under way has 10 s to finish\n"));
  EXPECT_THAT(log, HasSubstr("INFO root Graceful stop complete: the worker has finished\n"));
}

// A document trickling in at 5 bytes a second would take minutes (and the reply's own pace
// bound 30 s); the stop abandons it at once, well within a grace of 60 s: nothing reaches the
// device and the job stays listed for the next run.
TEST(RelayGracefulStop, ADownloadUnderWayIsAbandonedAtOnce) {
  RelayHarness h;
  h.admin("POST", "/faults", R"({"bodyTrickleMs": 200})");
  ChildProcess& relay = startRelay(h, 60, 0, "127.0.0.1:0");
  const std::string listen = listenerAddress(h.logFile());
  ASSERT_FALSE(listen.empty()) << readFile(h.logFile());
  const std::string id = h.submit(kStopDocument + std::string(600, ' '));
  // Some of the body is on its way: the health reply counts what has arrived.
  std::string health;
  ASSERT_TRUE(eventually([&] {
    health = httpGet("http://" + listen + "/healthz").second;
    return std::regex_search(health, std::regex("downloading job [^:]*: [1-9][0-9]* bytes"));
  })) << health;

  relay.signal(SIGTERM);
  // The cancel is seen within about a second; 10 s leaves room for a loaded machine and is
  // still far below the 30 s the reply's pace bound would take to end the download.
  EXPECT_EQ(relay.wait(10s), 0) << readFile(h.logFile());

  EXPECT_THAT(statusesOf(h, id), ElementsAre("Downloading QUON"));
  EXPECT_THAT(h.spooled(), IsEmpty());
  EXPECT_EQ(journalState(h, id), std::nullopt);
  const std::string log = readFile(h.logFile());
  EXPECT_THAT(log, HasSubstr("INFO root Job \"" + id + "\" stays listed, the relay is stopping: "));
  EXPECT_THAT(log, HasSubstr(": cancelled\n"));
  EXPECT_THAT(log, HasSubstr("INFO root Graceful stop complete: the worker has finished\n"));
  EXPECT_THAT(log, Not(HasSubstr("ERROR")));
}

// Past the grace, or on a second stop signal, the relay ends at once under a sender still at
// work, as it does without a grace: the job keeps "Sending QUON", the journal says the
// hand-over was under way, and the next run sorts it out.
struct CutShortCase {
  const char* name;
  double grace;
  bool secondSignal;
  std::string record;  // after "INFO root Graceful stop cut short"
};

void PrintTo(const CutShortCase& c, std::ostream* os) {
  *os << c.name;
}

class RelayGracefulStopCutShort : public ::testing::TestWithParam<CutShortCase> {};

TEST_P(RelayGracefulStopCutShort, EndsAtOnceUnderTheHandOver) {
  const CutShortCase& c = GetParam();
  RelayHarness h;
  ChildProcess& relay = startRelay(h, c.grace, 10000);
  const std::string id = h.submit(kStopDocument);
  waitForStatus(h, id, "Sending QUON");

  relay.signal(SIGTERM);
  if (c.secondSignal) {
    ASSERT_TRUE(eventually(
        [&] { return readFile(h.logFile()).find("SIGTERM: stopping") != std::string::npos; }));
    relay.signal(SIGTERM);
  }
  // Well before the 20 s hand-over could end.
  EXPECT_EQ(relay.wait(10s), 0) << readFile(h.logFile());

  EXPECT_THAT(statusesOf(h, id), ElementsAre("Downloading QUON", "Sending QUON"));
  EXPECT_EQ(journalState(h, id), DeliveryState::handingOver);
  EXPECT_THAT(readFile(h.logFile()), HasSubstr("INFO root Graceful stop cut short" + c.record));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, RelayGracefulStopCutShort,
    ::testing::Values(CutShortCase{"BySecondSignal", 60, true, " by SIGTERM\n"},
                      CutShortCase{"ByTheEndOfTheGrace", 1.5, false, ": its 1.5 s are over\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// SIGHUP is a log rotation's, not a stop: sent in the middle of a 3 s hand-over, after the log
// file was moved aside, it leaves the relay running and the hand-over whole (delivered once,
// reported done), and the records go on in a new file by the old name.
TEST(RelayHangUp, ReopensTheLogFileAndLeavesTheHandOverAlone) {
  RelayHarness h;
  ChildProcess& relay = startRelay(h, 10, 1500);
  const std::string id = h.submit(kStopDocument);
  waitForStatus(h, id, "Sending QUON");
  const std::filesystem::path rotated = h.logFile().string() + ".1";
  std::filesystem::rename(h.logFile(), rotated);

  relay.signal(SIGHUP);
  ASSERT_TRUE(eventually([&] {
    return std::filesystem::exists(h.logFile()) &&
           readFile(h.logFile()).find("INFO root SIGHUP: log files reopened (1)\n") !=
               std::string::npos;
  })) << readFile(rotated);
  waitForStatus(h, id, "Done QUON");
  EXPECT_TRUE(relay.running());

  EXPECT_THAT(statusesOf(h, id), ElementsAre("Downloading QUON", "Sending QUON", "Done QUON"));
  auto files = h.spooled();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(readFile(files[0]), kStopDocument);
  // The hand-over began in the old file; what follows the signal is in the new one.
  EXPECT_THAT(readFile(rotated), Not(HasSubstr("SIGHUP")));
  relay.signal(SIGTERM);
  EXPECT_EQ(relay.wait(20s), 0) << readFile(h.logFile());
  EXPECT_THAT(readFile(h.logFile()), HasSubstr("Graceful stop complete"));
  EXPECT_EQ(h.spooled().size(), 1u);
  const auto state = journalState(h, id);
  ASSERT_TRUE(state);
  EXPECT_NE(*state, DeliveryState::handingOver);
}

}  // namespace
}  // namespace quonserver::testing
