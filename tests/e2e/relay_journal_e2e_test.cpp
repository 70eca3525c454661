// SPDX-License-Identifier: Apache-2.0
// The real relay and its delivery journal: one relay per journal (a second one is refused with
// the holder's pid, a killed relay leaves no stale lock, and a relay whose lock file or journal
// was removed under it stops), and a journal that cannot be opened stops start-up before
// anything is sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "quonserver/journal/delivery_journal.h"
#include "quonserver/time/system_time.h"
#include "tests/e2e/relay_harness.h"
#include "tests/support/damaged_journal.h"

namespace quonserver::testing {
namespace {

using namespace std::chrono_literals;

const std::string kJournalDocument = "%PDF-1.4\njournal document\n%%EOF\n";

ProcessResult runRelayToEnd(RelayHarness& h) {
  return runProcess(QUON_RELAY_BIN, {}, {h.relayDir().string(), {}});
}

TEST(RelayJournal, ASecondRelayIsRefusedAndAKilledRelayLeavesNoStaleLock) {
  RelayHarness h;
  h.writeConfig(h.defaultConfig());  // no "journal": state/journal.sqlite in the working folder
  ChildProcess& first = h.startRelay();
  waitSubscribed(h);
  EXPECT_TRUE(std::filesystem::exists(h.relayDir() / "state/journal.sqlite"));

  ProcessResult second = runRelayToEnd(h);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "quonserver: state/journal.sqlite: in use by another relay (pid " +
                            std::to_string(first.pid()) +
                            ", lock file state/journal.sqlite.lock)\n");
  // Refused before its first request: the service saw only the first relay's start-up.
  auto paths = h.requestPaths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/auth"), 1);

  first.signal(SIGKILL);
  ASSERT_EQ(first.wait(10s), 128 + SIGKILL);
  h.startRelay();
  waitSubscribed(h);
  std::string id = h.submit(kJournalDocument);
  ASSERT_TRUE(eventually([&] { return h.done(id); })) << readFile(h.logFile());
  auto files = h.spooled();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(readFile(files[0]), kJournalDocument);
}

// A slow device and a ledger of the hand-overs the reference sender finished.
class RelaysOnOneJournal : public ::testing::Test {
 protected:
  // The second relay writes to a spool of its own: the reference sender locks its folder, which
  // would stop it before the journal is put to the test. The ledger counts for both.
  RelaysOnOneJournal() {
    h.writeConfig(h.defaultConfig());
    auto second = h.defaultConfig();
    second["port"] = secondSpool.string();
    std::filesystem::create_directory(secondSpool);
    h.writeConfig(second, "second.json");
  }

  EnvironmentChanges device(int pauseMs) const {
    return {{"QUONPUSH2_TEST_DELAY_MS", std::to_string(pauseMs)},
            {"QUONPUSH2_TEST_LEDGER", ledger.string()}};
  }
  // A relay beside the harness's own, in the same folder and on the same journal.
  std::unique_ptr<ChildProcess> startAnother(const std::string& name, int pauseMs) const {
    return std::make_unique<ChildProcess>(
        ChildProcess::Options{{QUON_RELAY_BIN, "--config", "conf/second.json"},
                              h.relayDir(),
                              device(pauseMs),
                              h.relayDir() / (name + ".out"),
                              h.relayDir() / (name + ".err")});
  }
  std::vector<std::string> submitJobs(int count) const {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) ids.push_back(h.submit(kJournalDocument + std::to_string(i)));
    return ids;
  }
  bool allDone(const std::vector<std::string>& ids) const {
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return h.done(id); });
  }
  // The job ids of the finished hand-overs, in order.
  std::vector<std::string> handOvers() const {
    std::istringstream lines(readFile(ledger));
    std::vector<std::string> ids;
    for (std::string line; std::getline(lines, line);) ids.push_back(line);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  static std::vector<std::string> asJson(std::vector<std::string> ids) {
    for (auto& id : ids) id = nlohmann::json(id).dump();
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  RelayHarness h;
  std::filesystem::path ledger = h.dir() / "ledger";
  std::filesystem::path secondSpool = h.dir() / "second-spool";
};

// The operator takes the lock file for a stale one while the relay is inside a slow hand-over
// and starts a second relay: the second is refused, the first stops before its next hand-over,
// and the restarted relay hands over the rest. Every document reaches the device once.
TEST_F(RelaysOnOneJournal, ARemovedLockFileNeverLetsASecondRelayHandOver) {
  ChildProcess& first = h.startRelay({}, device(1000));
  waitSubscribed(h);
  const auto ids = submitJobs(3);
  // Inside the first hand-over: the document waits in the spool under its temporary name.
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : std::filesystem::directory_iterator(h.spool()))
      if (e.path().filename().string().starts_with(".incoming-")) return true;
    return false;
  })) << readFile(h.logFile());
  std::filesystem::remove(h.relayDir() / "state/journal.sqlite.lock");

  auto second = startAnother("second", 1000);
  EXPECT_EQ(second->wait(10s), std::optional<int>(1));
  EXPECT_EQ(second->stderrText(),
            "quonserver: state/journal.sqlite: in use by another relay (pid unknown, lock file "
            "state/journal.sqlite.lock)\n");
  const std::optional<int> firstStatus = first.wait(20s);
  EXPECT_EQ(firstStatus, std::optional<int>(1));
  EXPECT_THAT(readFile(h.logFile()),
              ::testing::HasSubstr("CRITICAL root Worker stopped: state/journal.sqlite: the lock "
                                   "file state/journal.sqlite.lock this relay holds was removed "
                                   "or replaced while it ran; stopping"));
  // What a service manager does with a relay that stopped with status 1.
  if (firstStatus) h.startRelay({}, device(0));
  ASSERT_TRUE(eventually([&] { return allDone(ids); }, 30s)) << readFile(h.logFile());
  EXPECT_EQ(handOvers(), asJson(ids));
}

// The whole state folder goes while the relay waits, and a second relay starts there with a new
// journal: the first stops at its next pass without handing anything over.
TEST_F(RelaysOnOneJournal, ARemovedStateFolderStopsTheRelayThatHeldIt) {
  ChildProcess& first = h.startRelay({}, device(300));
  waitSubscribed(h);
  std::filesystem::remove_all(h.relayDir() / "state");
  auto second = startAnother("second", 300);
  ASSERT_TRUE(eventually([&] {
    return std::filesystem::exists(h.relayDir() / "state/journal.sqlite.lock");
  })) << second->stderrText();
  const auto ids = submitJobs(3);

  EXPECT_EQ(first.wait(20s), std::optional<int>(1));
  EXPECT_THAT(readFile(h.logFile()),
              ::testing::HasSubstr("CRITICAL root Worker stopped: state/journal.sqlite: the "
                                   "delivery journal this relay holds was removed or replaced "
                                   "while it ran; stopping"));
  ASSERT_TRUE(eventually([&] { return allDone(ids); }, 30s)) << readFile(h.logFile());
  EXPECT_EQ(handOvers(), asJson(ids));
  EXPECT_TRUE(second->running());
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(10s), std::optional<int>(0));
}

// A journal the relay wrote, with pages of it overwritten on the disk: start-up stops with one
// line naming the file and what to do, before anything is sent.
TEST(RelayJournal, ADamagedJournalStopsStartUpWithWhatToDo) {
  RelayHarness h;
  h.writeConfig(h.defaultConfig());
  const auto file = h.relayDir() / "state/journal.sqlite";
  {
    time::SystemTime clock;
    journal::DeliveryJournal j(file, clock);
    for (int i = 0; i < 300; ++i)
      j.handingOver("\"job-" + std::to_string(i) + "\"", "/documents/" + std::to_string(i),
                    std::string(64, 'a'));
  }
  // Pages of the table near the end: the open still reads the file, every job list fails.
  overwritePagesNearTheEnd(file, '\x5a');
  if (HasFatalFailure()) return;
  ProcessResult r = runRelayToEnd(h);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith(
                         "quonserver: state/journal.sqlite: the delivery journal is damaged ("));
  EXPECT_THAT(r.err, ::testing::EndsWith(
                         "); move state/journal.sqlite and its -wal and -shm files aside (keep "
                         "them to look into) and start again: a new journal is made, and "
                         "documents the damaged one recorded as delivered may be handed over "
                         "again\n"));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_TRUE(h.requestPaths().empty());
}

// Refused before the first request, with one line naming the file (or the key) and the reason.
TEST(RelayJournal, AJournalThatCannotBeUsedStopsStartUpWithOneLine) {
  struct Case {
    nlohmann::json value;
    std::string message;  // after "quonserver: "
  };
  const Case cases[] = {
      {"not-a-journal.sqlite",
       "not-a-journal.sqlite: cannot open the delivery journal: file is not a database"},
      {"conf/quonserver.json/journal.sqlite",
       "conf/quonserver.json/journal.sqlite: cannot create the folder conf/quonserver.json: Not "
       "a directory"},
      {"", "conf/quonserver.json: key \"journal\" must not be empty"},
      {42, "conf/quonserver.json: key \"journal\" must be a string, not a number"},
      {"linked.sqlite",
       "linked.sqlite: cannot open the delivery journal: it is a symbolic link, which the relay "
       "does not follow"},
  };
  RelayHarness h;
  std::ofstream(h.relayDir() / "not-a-journal.sqlite") << std::string(4096, 'x');
  std::filesystem::create_symlink(h.dir() / "elsewhere.sqlite", h.relayDir() / "linked.sqlite");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto config = h.defaultConfig();
    config["journal"] = c.value;
    h.writeConfig(config);
    ProcessResult r = runRelayToEnd(h);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quonserver: " + c.message + "\n");
  }
  EXPECT_TRUE(h.requestPaths().empty());
  EXPECT_FALSE(std::filesystem::exists(h.dir() / "elsewhere.sqlite"));  // the link not followed
}

}  // namespace
}  // namespace quonserver::testing
