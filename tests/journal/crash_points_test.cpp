// SPDX-License-Identifier: Apache-2.0
// Exactly-once delivery across crashes: a worker process is killed at each point of a job's
// path, then started again on the same journal against the same back-end. For each point the
// device gets the document once, except a kill inside the sender, which repeats the hand-over
// once, with its WARNING. The back-end's status history and the spool folder are checked too.
// A document that kills the worker inside the sender three times in a row is then held back,
// and a journal emptied between runs is noticed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "quonserver/journal/delivery_journal.h"
#include "quonserver/time/system_time.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tools/sandbox/sandbox.h"

namespace quonserver::testing {
namespace {

namespace fs = std::filesystem;
using journal::DeliveryState;
using ::testing::AllOf;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kKilled = 128 + 9;
const std::string kDocument = "%PDF-1.4\ncrash point document\n%%EOF\n";

struct CrashCase {
  std::string point;
  std::vector<std::string> statuses;  // the back-end's history of the job after both runs
  int handOvers;
  bool warning;
  std::optional<DeliveryState> leftAfterCrash;
};

void PrintTo(const CrashCase& c, std::ostream* os) {
  *os << c.point;
}

class CrashWorkerTest : public ::testing::Test {
 protected:
  CrashWorkerTest() {
    sandbox.start();
    fs::create_directories(spool);
  }

  journal::DeliveryJournal openJournal() { return journal::DeliveryJournal(journalFile, time); }

  ProcessResult runWorker(const std::string& point) {
    return runProcess(QUON_CRASH_WORKER_BIN,
                      {sandbox.serverUrl(), sandbox.caFile().string(),
                       sandbox.options().refreshToken, journalFile, spool, ledger, point});
  }

  std::vector<std::string> statusesOf(const std::string& id) {
    for (const auto& job : sandbox.jobs()) {
      if (job.id != id) continue;
      std::vector<std::string> out;
      for (const auto& entry : job.history) out.push_back(entry.status);
      return out;
    }
    return {};
  }

  // Completed hand-overs, of one job's id (as JSON text) or of all.
  std::size_t ledgerLines(const std::string& jobId = "") {
    std::istringstream in(readFile(ledger));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      n += jobId.empty() ? line.starts_with("handed over ") : line == "handed over " + jobId;
    }
    return n;
  }

  time::SystemTime time;
  sandbox::Sandbox sandbox;
  TempDir dir;
  std::string journalFile = dir / "state/journal.sqlite";
  std::string spool = dir / "spool";
  std::string ledger = dir / "ledger";
};

class CrashPointTest : public CrashWorkerTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashPointTest, DeliversOnceOrRepeatsOnceWithAWarning) {
  const CrashCase& c = GetParam();
  const std::string id = sandbox.addJob(kDocument);

  ProcessResult crashed = runWorker(c.point);
  ASSERT_EQ(crashed.status, kKilled) << crashed.err;
  {
    journal::DeliveryJournal left = openJournal();
    auto entry = left.find("\"" + id + "\"");  // the id is kept as JSON text
    if (c.leftAfterCrash) {
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->state, *c.leftAfterCrash);
    } else {
      EXPECT_FALSE(entry);
    }
  }

  ProcessResult restarted = runWorker("none");
  ASSERT_EQ(restarted.status, 0) << restarted.err;

  EXPECT_THAT(statusesOf(id), ElementsAreArray(c.statuses));
  EXPECT_EQ(ledgerLines(), static_cast<std::size_t>(c.handOvers));
  if (c.warning) {
    EXPECT_THAT(restarted.err, HasSubstr("WARNING Job \"" + id +
                                         "\": the relay stopped while "
                                         "handing this document over; handing it over again"));
  } else {
    EXPECT_THAT(restarted.err, Not(HasSubstr("WARNING")));
  }
  EXPECT_THAT(crashed.err + restarted.err, Not(HasSubstr("ERROR")));

  // One file, the whole document, and no temporary file left: the reference sender names its
  // files after the job, so a repeat replaces the first.
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(spool)) {
    EXPECT_NE(e.path().filename().string()[0], '.') << "left over: " << e.path();
    files.push_back(readFile(e.path()));
  }
  EXPECT_EQ(files.size(), 1u);
  for (const auto& f : files) EXPECT_EQ(f, kDocument);

  auto entry = openJournal().find("\"" + id + "\"");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->state,
            c.point == "after-done" ? DeliveryState::delivered : DeliveryState::doneReported);
}

const std::vector<std::string> kOnce = {"Downloading QUON", "Sending QUON", "Done QUON"};
const std::vector<std::string> kTwice = {"Downloading QUON", "Sending QUON", "Downloading QUON",
                                         "Sending QUON", "Done QUON"};

INSTANTIATE_TEST_SUITE_P(
    Points, CrashPointTest,
    ::testing::Values(CrashCase{"before-hand-over", kTwice, 1, false, std::nullopt},
                      CrashCase{"inside-sender", kTwice, 2, true, DeliveryState::handingOver},
                      CrashCase{"after-sender", kTwice, 1, false, DeliveryState::delivered},
                      // The back-end took "Done QUON": the job is not listed again, and the entry
                      // that was not updated any more does no harm.
                      CrashCase{"after-done", kOnce, 1, false, DeliveryState::delivered}),
    [](const auto& info) {
      std::string name = info.param.point;
      name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
      return name;
    });

// A document that kills the worker inside the sender: each of the next two starts hands it over
// again with the WARNING; the fourth start fails it with its ERROR instead, delivers the job
// behind it and ends the pass with the pause (the worker process exits 3 there).
TEST_F(CrashWorkerTest, ThreeCutOffsInARowHoldTheJobBackAndTheJobsBehindItGoOn) {
  const std::string pill = sandbox.addJob(kDocument);
  const std::string next = sandbox.addJob(kDocument + "next\n");
  const std::string pillJson = "\"" + pill + "\"";
  for (int run = 1; run <= 3; ++run) {
    ProcessResult crashed = runWorker("inside-sender");
    ASSERT_EQ(crashed.status, kKilled) << "run " << run << ": " << crashed.err;
    if (run > 1) {
      EXPECT_THAT(crashed.err, HasSubstr("WARNING Job " + pillJson +
                                         ": the relay stopped while "
                                         "handing this document over; handing it over again"));
    }
    EXPECT_EQ(ledgerLines(pillJson), static_cast<std::size_t>(run));
  }

  ProcessResult fourth = runWorker("none");
  EXPECT_EQ(fourth.status, 3) << fourth.err;  // the pause after a failed job
  EXPECT_THAT(fourth.err, HasSubstr("ERROR Job " + pillJson +
                                    " is not handed over: the relay was cut off 3 times in a row "
                                    "while handing this document over, so it is held back until "
                                    "released in " +
                                    journalFile));
  EXPECT_THAT(fourth.err, Not(HasSubstr("WARNING")));
  EXPECT_EQ(ledgerLines(pillJson), 3u);
  EXPECT_EQ(ledgerLines("\"" + next + "\""), 1u);
  EXPECT_THAT(statusesOf(next), ElementsAreArray(kOnce));
  std::vector<std::string> pillStatuses;
  for (int i = 0; i < 4; ++i)
    pillStatuses.insert(pillStatuses.end(), kOnce.begin(), kOnce.end() - 1);
  EXPECT_THAT(statusesOf(pill), ElementsAreArray(pillStatuses));

  auto entry = openJournal().find(pillJson);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->state, DeliveryState::handingOver);
  EXPECT_EQ(entry->cutOffs, 3);
}

// The journal is truncated to 0 bytes while the worker is stopped after a delivery whose
// "Done QUON" never went out: the next start says so with a WARNING, and hands the document
// over again, since nothing is left that says it was delivered.
TEST_F(CrashWorkerTest, AJournalEmptiedBetweenRunsIsNoticed) {
  const std::string id = sandbox.addJob(kDocument);
  ASSERT_EQ(runWorker("after-sender").status, kKilled);
  openJournal().flush();  // a clean close folds SQLite's log in
  ASSERT_FALSE(fs::exists(journalFile + "-wal"));
  fs::resize_file(journalFile, 0);

  ProcessResult restarted = runWorker("none");
  ASSERT_EQ(restarted.status, 0) << restarted.err;
  EXPECT_THAT(
      restarted.err,
      HasSubstr("WARNING " + journalFile + ": the delivery journal is empty, but " + journalFile +
                ".marker shows it held entries: it was emptied or "
                "replaced, so documents it had recorded as delivered may be handed over "
                "again"));
  EXPECT_EQ(ledgerLines(), 2u);
  EXPECT_EQ(runWorker("none").err.find("WARNING"), std::string::npos);  // said once
}

}  // namespace
}  // namespace quonserver::testing
