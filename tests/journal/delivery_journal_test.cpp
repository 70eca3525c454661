// SPDX-License-Identifier: Apache-2.0
// The delivery journal on a real SQLite file: its states and times, cut-offs and jobs leaving
// the list, what survives a reopen and a kill, which writes flush the log, pruning by the
// injected clock, an older layout brought up to date, files it refuses to open, a journal found
// emptied, writes that fail, and the one-relay lock.
#include "quonserver/journal/delivery_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "quonserver/journal/journal_error.h"
#include "quonserver/journal/journal_lock.h"
#include "quonserver/journal/sqlite_handle.h"
#include "quonserver/text/sha256.h"
#include "quonserver/time/simulated_time.h"
#include "tests/journal/sync_counting_vfs.h"
#include "tests/support/damaged_journal.h"
#include "tests/support/temp_dir.h"

namespace quonserver::testing {
namespace {

using namespace std::chrono_literals;
using journal::DeliveryJournal;
using journal::DeliveryState;
using journal::JournalError;
using journal::JournalLock;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kDigest = text::sha256Hex("%PDF one");
const std::string kOtherDigest = text::sha256Hex("%PDF two");

class DeliveryJournalTest : public ::testing::Test {
 protected:
  DeliveryJournalTest() { clock.set(1'800'000'000); }

  std::unique_ptr<DeliveryJournal> open(std::chrono::milliseconds busyTimeout = 2000ms) {
    return std::make_unique<DeliveryJournal>(file, clock,
                                             journal::JournalOptions{.busyTimeout = busyTimeout});
  }

  TempDir dir;
  std::string file = dir / "state/journal.sqlite";
  time::SimulatedTime clock;
};

TEST_F(DeliveryJournalTest, WalksThroughTheThreeStatesWithTheirTimesAndKeepsThemAcrossAReopen) {
  const auto start = clock.wallNow();
  {
    auto j = open();
    EXPECT_TRUE(std::filesystem::is_directory(dir / "state"));  // the folder is created
    // Links may carry signatures: the file and SQLite's files beside it are the owner's alone.
    for (const std::string& f : {file, file + "-wal", file + "-shm"}) {
      EXPECT_EQ(std::filesystem::status(f).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
          << f;
    }
    EXPECT_FALSE(j->find("7"));

    j->handingOver("7", "https://svc/d/7", kDigest);
    auto e = j->find("7");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->state, DeliveryState::handingOver);
    EXPECT_EQ(e->href, "https://svc/d/7");
    EXPECT_EQ(e->sha256, kDigest);
    EXPECT_EQ(e->handingOverAt, start);
    EXPECT_FALSE(e->deliveredAt);

    clock.advance(2s);
    j->delivered("7");
    clock.advance(1s);
    j->doneReported("7");
  }
  auto e = open()->find("7");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->state, DeliveryState::doneReported);
  EXPECT_EQ(e->handingOverAt, start);
  EXPECT_EQ(e->deliveredAt, start + 2s);
  EXPECT_EQ(e->doneReportedAt, start + 3s);
}

TEST_F(DeliveryJournalTest, IdsAreKeptAsExactJsonText) {
  auto j = open();
  j->handingOver("\"7\"", "/d/a", kDigest);
  j->handingOver("123456789012345678901234567890", "/d/b", kOtherDigest);
  EXPECT_FALSE(j->find("7"));
  EXPECT_EQ(j->find("\"7\"")->href, "/d/a");
  EXPECT_EQ(j->find("123456789012345678901234567890")->href, "/d/b");
}

TEST_F(DeliveryJournalTest, HandingOverAgainStartsTheEntryOver) {
  auto j = open();
  j->handingOver("7", "/d/7", kDigest);
  j->delivered("7");
  j->doneReported("7");
  clock.advance(1h);
  j->handingOver("7", "/d/7?v=2", kOtherDigest);
  auto e = j->find("7");
  EXPECT_EQ(e->state, DeliveryState::handingOver);
  EXPECT_EQ(e->href, "/d/7?v=2");
  EXPECT_EQ(e->sha256, kOtherDigest);
  EXPECT_EQ(e->handingOverAt, clock.wallNow());
  EXPECT_FALSE(e->deliveredAt);
  EXPECT_FALSE(e->doneReportedAt);
}

TEST_F(DeliveryJournalTest, OutOfOrderWritesAreRefusedNamingTheFileAndTheJob) {
  auto j = open();
  try {
    j->delivered("9");
    FAIL() << "delivered without an entry";
  } catch (const JournalError& e) {
    EXPECT_THAT(e.what(), StartsWith(file + ": cannot record job 9 as delivered"));
  }
  j->handingOver("9", "/d/9", kDigest);
  j->delivered("9");
  EXPECT_THROW(j->delivered("9"), JournalError);  // only from handing-over
  j->doneReported("8");                           // an entry that is gone needs no mark
  j->flush();
  EXPECT_FALSE(j->find("8"));
}

// "Done QUON" costs no transaction of its own: the mark rides on the next write, or on flush(),
// and in between find() already shows it. A mark that was never written leaves the entry at
// delivered, which decides the same.
TEST_F(DeliveryJournalTest, DoneMarksRideOnTheNextWrite) {
  auto onDisk = [&](const std::string& id) {
    journal::SqliteDatabase db(file);
    journal::SqliteStatement q(db, "SELECT state FROM deliveries WHERE job_id = ?1");
    journal::StatementUse s(q);
    s->bind(1, id);
    return s->step() ? s->text(0) : std::string("none");
  };
  auto j = open();
  j->handingOver("1", "/d/1", kDigest);
  j->delivered("1");
  clock.advance(1s);
  const auto doneAt = clock.wallNow();
  j->doneReported("1");
  EXPECT_EQ(j->find("1")->state, DeliveryState::doneReported);
  EXPECT_EQ(j->find("1")->doneReportedAt, doneAt);
  EXPECT_EQ(onDisk("1"), "delivered");

  j->handingOver("2", "/d/2", kDigest);
  EXPECT_EQ(onDisk("1"), "done-reported");
  j->delivered("2");
  j->doneReported("2");
  j->flush();
  EXPECT_EQ(onDisk("2"), "done-reported");

  // The same job listed again after its mark: the mark is written first, so the new
  // hand-over's entry is the one that stays.
  j->doneReported("2");
  j->handingOver("2", "/d/2?v=2", kOtherDigest);
  EXPECT_EQ(onDisk("2"), "handing-over");
  EXPECT_EQ(j->find("2")->state, DeliveryState::handingOver);
}

TEST_F(DeliveryJournalTest, AFailedHandOverRemovesOnlyAnEntryAtHandingOver) {
  auto j = open();
  j->handingOver("1", "/d/1", kDigest);
  j->handingOver("2", "/d/2", kDigest);
  j->delivered("2");
  j->handOverFailed("1");
  j->handOverFailed("2");
  j->handOverFailed("3");  // no entry: nothing to do
  EXPECT_FALSE(j->find("1"));
  EXPECT_EQ(j->find("2")->state, DeliveryState::delivered);
}

// Entries done-reported more than 7 days ago whose job has left the list go, at start-up and
// with every later written done mark; the others stay whatever their age: a job the service
// still lists needs its entry, or it would be handed over again.
TEST_F(DeliveryJournalTest, PrunesOnlyDoneReportedEntriesOlderThanSevenDaysWhoseJobLeft) {
  {
    auto j = open();
    for (const char* id : {"old-done", "handing", "delivered", "old-done-still-listed"})
      j->handingOver(id, "/d", kDigest);
    j->delivered("delivered");
    j->doneReported("old-done");
    j->doneReported("old-done-still-listed");
    clock.advance(24h * 7 - 1s);
    j->handingOver("recent-done", "/d", kDigest);
    j->doneReported("recent-done");
    j->listed({"old-done-still-listed", "recent-done"});
    EXPECT_TRUE(j->find("old-done"));  // exactly 7 days less a second: kept
  }
  clock.advance(2s);
  auto j = open();
  EXPECT_FALSE(j->find("old-done"));
  for (const char* id : {"handing", "delivered", "recent-done", "old-done-still-listed"})
    EXPECT_TRUE(j->find(id)) << id;

  clock.advance(24h * 7);
  j->listed({"old-done-still-listed"});
  j->handingOver("next", "/d", kDigest);
  j->doneReported("next");
  j->flush();  // pruning goes with the written done marks
  EXPECT_FALSE(j->find("recent-done"));
  EXPECT_TRUE(j->find("next"));
  EXPECT_TRUE(j->find("handing"));
  EXPECT_TRUE(j->find("old-done-still-listed"));
}

// A listing marks every entry whose job it lacks as gone from the list, durably; a new hand-over
// of the job starts its entry over, not gone and with the cut-offs it is given.
TEST_F(DeliveryJournalTest, RecordsJobsLeavingTheListAndCutOffs) {
  {
    auto j = open();
    for (const char* id : {"1", "2", "3"}) j->handingOver(id, "/d", kDigest);
    j->delivered("2");
    j->doneReported("2");  // pending: written with the listing
    j->listed({"1", "\"x\""});
    EXPECT_FALSE(j->find("1")->leftList);
    EXPECT_TRUE(j->find("2")->leftList);
    EXPECT_TRUE(j->find("3")->leftList);
    j->listed({"2"});  // gone once is gone: coming back does not undo it
    EXPECT_TRUE(j->find("2")->leftList);
    EXPECT_TRUE(j->find("1")->leftList);

    j->handingOver("2", "/d", kDigest, 2);
    j->holdBack("3", 3);
    j->holdBack("2", 3);
    j->delivered("2");
    j->holdBack("2", 7);                    // only an entry at handing-over is held back
    j->handingOver("4", "/d", kDigest, 2);  // repeated, not yet held back
    clock.advance(1s);
    j->handingOver("5", "/d", kDigest, 3);
    j->holdBack("5", 3);
  }
  auto j = open();
  std::vector<std::string> heldBack;
  for (const auto& entry : j->heldBack()) heldBack.push_back(entry.jobId);
  EXPECT_EQ(heldBack, (std::vector<std::string>{"3", "5"}));  // oldest first
  EXPECT_EQ(j->find("2")->state, DeliveryState::delivered);
  EXPECT_FALSE(j->find("2")->leftList);
  EXPECT_EQ(j->find("2")->cutOffs, 3);
  EXPECT_EQ(j->find("3")->cutOffs, 3);
  EXPECT_TRUE(j->find("3")->leftList);
  EXPECT_EQ(j->find("1")->cutOffs, 0);
}

// A journal of the first layout (no cut-offs, nothing known about the list) opens and keeps its
// entries: they count as never cut off and as still listed until the next listing.
TEST_F(DeliveryJournalTest, BringsAFileOfTheFirstLayoutUpToDate) {
  std::filesystem::create_directories(dir / "state");
  {
    journal::SqliteDatabase db(file);
    db.execute(R"sql(
      CREATE TABLE deliveries (
        job_id TEXT PRIMARY KEY NOT NULL, href TEXT NOT NULL, sha256 TEXT NOT NULL,
        state TEXT NOT NULL CHECK (state IN ('handing-over', 'delivered', 'done-reported')),
        handing_over_ms INTEGER NOT NULL, delivered_ms INTEGER, done_reported_ms INTEGER);
      CREATE INDEX deliveries_done ON deliveries (done_reported_ms)
        WHERE state = 'done-reported';
      INSERT INTO deliveries VALUES ('7', '/d/7', 'abc', 'handing-over', 1000, NULL, NULL);
      INSERT INTO deliveries VALUES ('8', '/d/8', 'def', 'done-reported', 1000, 2000, 3000);
      PRAGMA user_version = 1;)sql");
  }
  auto j = open();
  auto e = j->find("7");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->state, DeliveryState::handingOver);
  EXPECT_EQ(e->href, "/d/7");
  EXPECT_EQ(e->cutOffs, 0);
  EXPECT_FALSE(e->leftList);
  // The old done entry is far past 7 days, but nothing says its job left the list yet.
  ASSERT_TRUE(j->find("8"));
  j->handingOver("7", "/d/7", "abc", 1);
  j->listed({"7"});
  EXPECT_TRUE(j->find("8")->leftList);
  j.reset();
  EXPECT_FALSE(open()->find("8"));  // pruned at the next start
  EXPECT_EQ(journal::SqliteDatabase(file).queryText("PRAGMA user_version"), "2");
  EXPECT_FALSE(open()->foundEmptied());  // it held entries before the marker was known
  EXPECT_TRUE(std::filesystem::exists(DeliveryJournal::markerFileOf(file)));
}

// Once the journal has held an entry, a marker beside it says so: a journal found without its
// layout after that (truncated, deleted, replaced by a new file) is noticed, once. A journal
// pruned to no entries is not taken for one that was emptied.
TEST_F(DeliveryJournalTest, NoticesAJournalEmptiedAfterItHeldEntries) {
  const auto marker = DeliveryJournal::markerFileOf(file);
  EXPECT_EQ(marker.string(), file + ".marker");
  EXPECT_FALSE(open()->foundEmptied());
  EXPECT_FALSE(std::filesystem::exists(marker));  // no entry yet
  {
    auto j = open();
    j->handingOver("1", "/d/1", kDigest);
    j->delivered("1");
    j->doneReported("1");
    j->listed({});
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
  clock.advance(24h * 8);
  {
    auto j = open();  // prunes the only entry
    EXPECT_FALSE(j->find("1"));
    EXPECT_FALSE(j->foundEmptied());
    j->handingOver("2", "/d/2", kDigest);
    j->delivered("2");
  }
  std::filesystem::resize_file(file, 0);
  {
    auto j = open();
    EXPECT_TRUE(j->foundEmptied());
    EXPECT_FALSE(j->find("2"));
  }
  EXPECT_FALSE(open()->foundEmptied());  // said once; the new journal is the journal now
  for (const std::string& f : {file, file + "-wal", file + "-shm"}) std::filesystem::remove(f);
  EXPECT_TRUE(open()->foundEmptied());
}

// A write is in the file when the call returns, flushed or not: a process killed right after
// it, without closing anything, leaves the entry for the next one to find.
TEST_F(DeliveryJournalTest, AWriteSurvivesAKillRightAfterIt) {
  open();  // schema in place
  for (DeliveryState last : {DeliveryState::handingOver, DeliveryState::delivered}) {
    SCOPED_TRACE(std::string(journal::toString(last)));
    const std::string id = last == DeliveryState::handingOver ? "7" : "8";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto j = new DeliveryJournal(file, clock);  // never closed
      j->handingOver(id, "/d/" + id, kDigest);
      if (last == DeliveryState::delivered) j->delivered(id);
      ::raise(SIGKILL);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    auto e = open()->find(id);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->state, last);
  }
}

// One flush of the write-ahead log per job: the handing-over mark is written without one, and
// the delivered mark's flush carries it to the disk. Every other write that decides something
// after a power loss is flushed before the call returns.
struct FlushCase {
  std::string name;
  std::function<void(DeliveryJournal&)> before;
  std::function<void(DeliveryJournal&)> write;
  int logFlushes;
};

void PrintTo(const FlushCase& c, std::ostream* os) {
  *os << c.name;
}

class JournalFlushTest : public DeliveryJournalTest,
                         public ::testing::WithParamInterface<FlushCase> {};

TEST_P(JournalFlushTest, FlushesTheLogOnlyWhereADecisionRestsOnIt) {
  SyncCountingVfs counting;  // before the open: a connection keeps the VFS it was opened with
  auto j = open();
  GetParam().before(*j);
  counting.reset();
  GetParam().write(*j);
  EXPECT_EQ(counting.logFlushes(), GetParam().logFlushes);
  EXPECT_EQ(counting.databaseFlushes(), 0);  // no checkpoint this small
}

void nothing(DeliveryJournal&) {}
void handedOver(DeliveryJournal& j) {
  j.handingOver("1", "/d/1", kDigest);
}
void deliveredAndDone(DeliveryJournal& j) {
  handedOver(j);
  j.delivered("1");
  j.doneReported("1");
}

INSTANTIATE_TEST_SUITE_P(
    Writes, JournalFlushTest,
    ::testing::Values(
        FlushCase{"HandingOver", nothing, handedOver, 0},
        FlushCase{"HandingOverWithADoneMark", deliveredAndDone,
                  [](DeliveryJournal& j) { j.handingOver("2", "/d/2", kDigest); }, 0},
        FlushCase{"Delivered", handedOver, [](DeliveryJournal& j) { j.delivered("1"); }, 1},
        FlushCase{"AListingAJobLeft", handedOver, [](DeliveryJournal& j) { j.listed({"2"}); }, 1},
        FlushCase{"AListingThatChangesNothing", handedOver,
                  [](DeliveryJournal& j) { j.listed({"1"}); }, 0},
        FlushCase{"HoldBack", handedOver, [](DeliveryJournal& j) { j.holdBack("1", 3); }, 1},
        FlushCase{"HandOverFailed", handedOver, [](DeliveryJournal& j) { j.handOverFailed("1"); },
                  1},
        FlushCase{"FlushOfDoneMarks", deliveredAndDone, [](DeliveryJournal& j) { j.flush(); }, 1}),
    [](const auto& info) { return info.param.name; });

struct UnopenableCase {
  std::string name;
  std::function<void(const TempDir&)> prepare;
  std::string file;    // inside the temporary folder
  std::string reason;  // after "<file>: "; %DIR% stands for the temporary folder
};

void PrintTo(const UnopenableCase& c, std::ostream* os) {
  *os << c.name;
}

class UnopenableJournalTest : public ::testing::TestWithParam<UnopenableCase> {};

TEST_P(UnopenableJournalTest, FailsWithTheFileAndTheReason) {
  TempDir dir;
  GetParam().prepare(dir);
  const std::string file = dir / GetParam().file;
  std::string reason = GetParam().reason;
  if (auto at = reason.find("%DIR%"); at != std::string::npos)
    reason.replace(at, 5, dir.path().string());
  try {
    time::SimulatedTime clock;
    DeliveryJournal j(file, clock);
    FAIL() << "opened";
  } catch (const JournalError& e) {
    EXPECT_EQ(std::string(e.what()), file + ": " + reason);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnopenableJournalTest,
    ::testing::Values(
        UnopenableCase{"FolderIsAFile", [](const TempDir& d) { d.write("state", "x"); },
                       "state/journal.sqlite",
                       "cannot create the folder %DIR%/state: Not a directory"},
        UnopenableCase{"NotADatabase",
                       [](const TempDir& d) { d.write("journal.sqlite", std::string(4096, 'x')); },
                       "journal.sqlite",
                       "cannot open the delivery journal: file is not a database"},
        UnopenableCase{
            "AFolder",
            [](const TempDir& d) { std::filesystem::create_directory(d / "journal.sqlite"); },
            "journal.sqlite", "cannot open the delivery journal: unable to open database file"},
        UnopenableCase{"WrittenByANewerRelay",
                       [](const TempDir& d) {
                         journal::SqliteDatabase db(d / "journal.sqlite");
                         db.execute("PRAGMA user_version = 3");
                       },
                       "journal.sqlite",
                       "cannot open the delivery journal: written by a newer relay (schema 3, "
                       "this relay knows 2)"}),
    [](const auto& info) { return info.param.name; });

// Pages of a journal the relay wrote, overwritten on the disk: the open fails on SQLite's quick
// check, naming the file and what to do, instead of every later write failing.
TEST_F(DeliveryJournalTest, ADamagedJournalIsRefusedAtOpenWithWhatToDo) {
  {
    auto j = open();
    for (int i = 0; i < 300; ++i)
      j->handingOver(std::to_string(i), "/d/" + std::to_string(i), kDigest);
  }  // closed: the log is folded into the file
  // Pages of the table near the end: opening without the check reads none of them, and every
  // job list would fail.
  overwritePagesNearTheEnd(file, '\xa5');
  if (HasFatalFailure()) return;
  try {
    open();
    FAIL() << "a damaged journal was opened";
  } catch (const JournalError& e) {
    const std::string what = e.what();
    EXPECT_THAT(what, StartsWith(file + ": the delivery journal is damaged ("));
    EXPECT_THAT(what, ::testing::EndsWith("); move " + file +
                                          " and its -wal and -shm files aside (keep them to look "
                                          "into) and start again: a new journal is made, and "
                                          "documents the damaged one recorded as delivered may "
                                          "be handed over again"));
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
  }
}

// Another connection holds the write lock (an operator's sqlite3 shell, say): the write fails
// with SQLite's reason once the busy time-out has passed, and works again once it is released.
TEST_F(DeliveryJournalTest, AWriteThatCannotBeMadeFailsNamingTheFileJobAndReason) {
  auto j = open(0ms);
  j->handingOver("1", "/d/1", kDigest);
  j->handingOver("3", "/d/3", kDigest);
  j->delivered("3");
  {
    journal::SqliteDatabase other(file);
    journal::SqliteTransaction hold(other);
    for (auto write : std::initializer_list<std::function<void()>>{
             [&] { j->handingOver("2", "/d/2", kDigest); }, [&] { j->delivered("1"); },
             [&] {
               j->doneReported("3");
               j->flush();
             }}) {
      try {
        write();
        ADD_FAILURE() << "write went through a held lock";
      } catch (const JournalError& e) {
        EXPECT_THAT(e.what(), StartsWith(file + ": cannot record job "));
        EXPECT_THAT(e.what(), HasSubstr("database is locked"));
      }
    }
  }
  EXPECT_EQ(j->find("1")->state, DeliveryState::handingOver);  // nothing half-written
  EXPECT_FALSE(j->find("2"));
  j->delivered("1");  // carries the mark that could not be written
  EXPECT_EQ(j->find("1")->state, DeliveryState::delivered);
  j.reset();
  EXPECT_EQ(open()->find("3")->state, DeliveryState::doneReported);
}

TEST(JournalLockTest, ASecondHolderIsRefusedNamingTheFileAndTheHoldersPid) {
  TempDir dir;
  const std::string file = dir / "state/journal.sqlite";
  {
    JournalLock first(file);  // creates the folder
    try {
      JournalLock second(file);
      FAIL() << "locked twice";
    } catch (const JournalError& e) {
      EXPECT_EQ(std::string(e.what()), file + ": in use by another relay (pid " +
                                           std::to_string(::getpid()) + ", lock file " + file +
                                           ".lock)");
    }
  }
  JournalLock again(file);  // released with the first
}

// The kernel drops the lock of a process that is killed: no stale lock, whatever the pid file
// still says.
TEST(JournalLockTest, IsFreeAgainAfterItsHolderIsKilled) {
  TempDir dir;
  const std::string file = dir / "journal.sqlite";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    new JournalLock(file);
    (void)!::write(ready[1], "L", 1);
    for (;;) ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  try {
    JournalLock refused(file);
    ADD_FAILURE() << "the child's lock was not held";
  } catch (const JournalError& e) {
    EXPECT_THAT(e.what(), HasSubstr("(pid " + std::to_string(child) + ","));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  JournalLock taken(file);
  EXPECT_EQ(readFile(file + ".lock"), std::to_string(::getpid()) + "\n");
}

// The lock is on the journal file too: with the lock file gone, a second holder is still refused.
TEST(JournalLockTest, ASecondHolderIsRefusedAlsoWhenTheLockFileWasRemoved) {
  TempDir dir;
  const std::string file = dir / "journal.sqlite";
  JournalLock first(file);
  std::filesystem::remove(file + ".lock");
  try {
    JournalLock second(file);
    FAIL() << "locked twice";
  } catch (const JournalError& e) {
    EXPECT_EQ(std::string(e.what()),
              file + ": in use by another relay (pid unknown, lock file " + file + ".lock)");
  }
}

struct LostLockCase {
  const char* name;
  std::function<void(const std::string& journal)> operatorStep;
  std::string what;  // after "<journal>: "; %F stands for the journal
};

class LostJournalLockTest : public ::testing::TestWithParam<LostLockCase> {};

// What an operator's rm or mv does to a running relay's files: each is found, naming the journal
// and what it lost.
TEST_P(LostJournalLockTest, IsFoundByTheCheck) {
  TempDir dir;
  const std::string file = dir / "state/journal.sqlite";
  JournalLock lock(file);
  lock.check();  // nothing has happened yet
  GetParam().operatorStep(file);
  std::string what = GetParam().what;
  if (auto at = what.find("%F"); at != std::string::npos) what.replace(at, 2, file);
  try {
    lock.check();
    FAIL() << "the loss went unnoticed";
  } catch (const journal::JournalLockLost& e) {
    EXPECT_THAT(e.what(), StartsWith(file + ": " + what + " while it ran; stopping"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    OperatorSteps, LostJournalLockTest,
    ::testing::Values(
        LostLockCase{"LockFileRemoved",
                     [](const std::string& f) { std::filesystem::remove(f + ".lock"); },
                     "the lock file %F.lock this relay holds was removed or replaced"},
        LostLockCase{"LockFileReplaced",
                     [](const std::string& f) {
                       std::filesystem::remove(f + ".lock");
                       std::ofstream(f + ".lock") << "4242\n";
                     },
                     "the lock file %F.lock this relay holds was removed or replaced"},
        LostLockCase{"JournalMovedAway",
                     [](const std::string& f) { std::filesystem::rename(f, f + ".old"); },
                     "the delivery journal this relay holds was removed or replaced"},
        LostLockCase{"StateFolderRemovedAndMadeAgain",
                     [](const std::string& f) {
                       const auto folder = std::filesystem::path(f).parent_path();
                       std::filesystem::remove_all(folder);
                       std::filesystem::create_directory(folder);
                       JournalLock another(f);  // a relay started there since
                     },
                     "the delivery journal this relay holds was removed or replaced"}),
    [](const auto& info) { return info.param.name; });

mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Under umask 000 everything made for the journal is the owner's alone: the folders created for
// it, the journal with SQLite's files beside it, the marker and the lock file.
TEST(JournalFilesTest, AreTheOwnersAloneWhateverTheUmask) {
  TempDir dir;
  const std::string file = dir / "var/state/journal.sqlite";
  const mode_t before = ::umask(0);
  {
    JournalLock lock(file);
    time::SimulatedTime clock;
    DeliveryJournal j(file, clock);
    j.handingOver("1", "/d/1", kDigest);  // the marker comes with the first entry
    for (const auto& folder : {dir / "var", dir / "var/state"}) {
      EXPECT_EQ(modeOf(folder), 0700u) << folder;
    }
    for (const std::string suffix : {"", "-wal", "-shm", ".marker", ".lock"}) {
      EXPECT_EQ(modeOf(file + suffix), 0600u) << file + suffix;
    }
  }
  ::umask(before);
}

struct PlantedLinkCase {
  const char* name;
  const char* linkSuffix;  // appended to the journal's name
  bool targetExists;
  std::string reason;  // after "<journal>: "; %F stands for the journal
};

void PrintTo(const PlantedLinkCase& c, std::ostream* os) {
  *os << c.name;
}

class PlantedLinkTest : public ::testing::TestWithParam<PlantedLinkCase> {};

// A symbolic link planted where the journal or its lock file goes is refused, naming the path,
// and what it points to is neither created nor written.
TEST_P(PlantedLinkTest, IsRefusedNamingThePath) {
  const PlantedLinkCase& c = GetParam();
  TempDir dir;
  const std::string file = dir / "journal.sqlite";
  const std::string target = dir / "elsewhere";
  if (c.targetExists) dir.write("elsewhere", "precious");
  std::filesystem::create_symlink(target, file + c.linkSuffix);
  std::string reason = c.reason;
  if (auto at = reason.find("%F"); at != std::string::npos) reason.replace(at, 2, file);
  std::vector<std::function<void()>> openers = {[&] { JournalLock lock(file); }};
  if (std::string(c.linkSuffix).empty()) {
    openers.push_back([&] {
      time::SimulatedTime clock;
      DeliveryJournal j(file, clock);
    });
  }
  for (const auto& openIt : openers) {
    try {
      openIt();
      ADD_FAILURE() << "the link was followed";
    } catch (const JournalError& e) {
      EXPECT_EQ(std::string(e.what()), file + ": " + reason);
    }
  }
  if (c.targetExists) {
    EXPECT_EQ(readFile(target), "precious");
  } else {
    EXPECT_FALSE(std::filesystem::exists(target));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, PlantedLinkTest,
    ::testing::Values(
        PlantedLinkCase{"JournalToAFile", "", true,
                        "cannot open the delivery journal: it is a symbolic link, which the "
                        "relay does not follow"},
        PlantedLinkCase{"JournalToNothing", "", false,
                        "cannot open the delivery journal: it is a symbolic link, which the "
                        "relay does not follow"},
        PlantedLinkCase{"LockFileToAFile", ".lock", true,
                        "cannot open the lock file %F.lock: it is a symbolic link, which the "
                        "relay does not follow"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quonserver::testing
