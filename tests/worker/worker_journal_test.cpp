// SPDX-License-Identifier: Apache-2.0
// The worker with a real delivery journal: what it does with each state a job's entry can be
// left in, a job listed again after "Done QUON" with and without a break, a hand-over cut off
// too often, and journal writes that fail before and after the hand-over. The statuses on the
// wire stay what they are without a journal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quonserver/journal/journal_error.h"
#include "quonserver/journal/sqlite_handle.h"
#include "quonserver/text/sha256.h"
#include "quonserver/worker/hand_over_journal.h"
#include "quonserver/worker/quon_thread.h"
#include "tests/support/recording_handler.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_fakes.h"

namespace quonserver::testing {
namespace {

using namespace std::chrono_literals;
using journal::DeliveryState;
using nlohmann::json;
using ::testing::AllOf;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kHref = "/documents/7";
const std::string kDocument = "%PDF " + kHref;  // what the scripted service serves for kHref

json job7() {
  return {{"id", 7}, {"href", kHref}};
}

std::vector<std::string> steps(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::string> handedOver() {
  return {update(7, "Downloading QUON"), download(kHref), update(7, "Sending QUON"),
          processPdf(kDocument), update(7, "Done QUON")};
}

// The same statuses on the wire, without the sender.
std::vector<std::string> notHandedOver() {
  return {update(7, "Downloading QUON"), download(kHref), update(7, "Sending QUON"),
          update(7, "Done QUON")};
}

// Runs a hook right after the sender returned, before the worker records it.
class HookedSender : public Sender {
 public:
  HookedSender(std::unique_ptr<Sender> inner, std::function<void()>& after)
      : inner_(std::move(inner)), after_(after) {}
  void processPdf(std::string_view document, std::string_view jobId) override {
    inner_->processPdf(document, jobId);
    if (after_) std::exchange(after_, nullptr)();
  }
  void deactivate() override { inner_->deactivate(); }

 private:
  std::unique_ptr<Sender> inner_;
  std::function<void()>& after_;
};

// Collects how each job ended, and each reading of the held-back jobs.
struct OutcomeObserver : RelayObserver {
  void jobFinished(JobOutcome outcome, const std::string&) override { outcomes.push_back(outcome); }
  void heldBack(const std::vector<std::string>& jobIds) override {
    heldBackReads.push_back(jobIds);
  }
  std::vector<JobOutcome> outcomes;
  std::vector<std::vector<std::string>> heldBackReads;
};

class WorkerJournalTest : public ::testing::Test {
 protected:
  std::shared_ptr<journal::DeliveryJournal> openJournal() {
    // No busy wait: a write behind another connection's lock fails at once.
    return std::make_shared<journal::DeliveryJournal>(file, time,
                                                      journal::JournalOptions{.busyTimeout = 0ms});
  }

  void run() {
    WorkerDependencies deps = recordingDependencies(trace, sender, whileIdle, time);
    deps.journal = journal;
    deps.makeSender = [this, inner = deps.makeSender](const json& port) {
      return std::unique_ptr<Sender>(std::make_unique<HookedSender>(inner(port), afterSender));
    };
    try {
      QuonThread(state, service, deps, observer);
    } catch (const EndOfScript&) {
    }
  }

  std::vector<std::string> recordsAt(int level) { return logs->messagesAt(level); }

  // Another connection takes the write lock, as an operator's sqlite3 shell could.
  void holdWriteLock() {
    other.emplace(file);
    hold.emplace(*other);
  }
  void releaseWriteLock() {
    hold.reset();
    other.reset();
  }

  time::SimulatedTime time;
  TempDir dir;
  std::string file = dir / "state/journal.sqlite";
  std::shared_ptr<journal::DeliveryJournal> journal = openJournal();
  ModuleState state;
  Trace trace;
  ScriptedService service{trace};
  SenderScript sender;
  std::function<void()> whileIdle;
  std::function<void()> afterSender;
  OutcomeObserver observer;
  RecordLogs logs{*state.logger};
  std::optional<journal::SqliteDatabase> other;
  std::optional<journal::SqliteTransaction> hold;
};

TEST_F(WorkerJournalTest, RecordsEachJobUpToDoneReported) {
  service.addList(json::array({job7()}));
  service.addList(json::array());
  run();

  EXPECT_THAT(
      trace.lines(),
      ElementsAreArray(
          steps({{kCreated, fetchList()}, handedOver(), {fetchList(), deactivate(), waitIdle()}})));
  auto entry = openJournal()->find("7");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->state, DeliveryState::doneReported);
  EXPECT_EQ(entry->href, kHref);
  EXPECT_EQ(entry->sha256, text::sha256Hex(kDocument));
  EXPECT_TRUE(entry->deliveredAt);
  EXPECT_THAT(recordsAt(logging::WARNING), IsEmpty());
}

// A back-end that did not take "Done QUON" keeps listing the job: it hears the same statuses,
// the device does not get the document a second time, and the worker waits for the next event
// instead of asking again at once, so each event costs one list request.
TEST_F(WorkerJournalTest, JobListedWithoutABreakAfterDoneIsNeitherHandedOverAgainNorPolled) {
  for (int i = 0; i < 3; ++i) service.addList(json::array({job7()}));
  whileIdle = [this] { state.quonEvent.set(); };
  run();

  EXPECT_THAT(trace.lines(), ElementsAreArray(steps({{kCreated, fetchList()},
                                                     handedOver(),
                                                     {fetchList()},
                                                     notHandedOver(),
                                                     {deactivate(), waitIdle(), fetchList()},
                                                     notHandedOver(),
                                                     {deactivate(), waitIdle()}})));
  auto infos = recordsAt(logging::INFO);
  ASSERT_EQ(infos.size(), 2u);
  for (const auto& info : infos) {
    EXPECT_THAT(info, AllOf(HasSubstr("Job 7"), HasSubstr("still listed after \"Done QUON\""),
                            HasSubstr("not handing it over again")));
  }
  EXPECT_THAT(recordsAt(logging::ERROR), IsEmpty());
}

// A listing without the job came between: the service took "Done QUON" and asks for the job
// again (re-queued, a reprint, a reused id), so it is handed over again, with an INFO record.
// What the journal learnt from that listing holds across a restart.
class ListedAgainTest : public WorkerJournalTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ListedAgainTest, JobThatLeftTheListAndCameBackIsHandedOverAgain) {
  const bool restart = GetParam();
  for (int i = 0; i < 2; ++i) {
    service.addList(json::array({job7()}));
    service.addList(json::array());
  }
  const std::vector<std::string> once =
      steps({{fetchList()}, handedOver(), {fetchList(), deactivate(), waitIdle()}});
  if (restart) {
    run();
    journal.reset();
    journal = openJournal();
  } else {
    whileIdle = [this] { state.quonEvent.set(); };
  }
  run();

  EXPECT_THAT(trace.lines(), ElementsAreArray(restart ? steps({{kCreated}, once, {kCreated}, once})
                                                      : steps({{kCreated}, once, once})));
  auto infos = recordsAt(logging::INFO);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_THAT(infos[0], AllOf(HasSubstr("Job 7"), HasSubstr("listed again after it had left"),
                              HasSubstr("handing it over again")));
  EXPECT_THAT(recordsAt(logging::WARNING), IsEmpty());
  EXPECT_EQ(journal->find("7")->state, DeliveryState::doneReported);
}

INSTANTIATE_TEST_SUITE_P(Runs, ListedAgainTest, ::testing::Bool(), [](const auto& info) {
  return info.param ? "AcrossARestart" : "InOneRun";
});

// The relay was cut off inside job 7's hand-over twice before, and this run finds it cut off a
// third time: job 7 fails with its ERROR instead of being handed over, the job behind it is
// delivered, and the pass ends with the pause. Reset by an operator, the count lets the job be
// handed over again, with the WARNING of a repeat.
TEST_F(WorkerJournalTest, ThirdCutOffInARowHoldsTheJobBackUntilReleased) {
  journal->handingOver("7", kHref, text::sha256Hex(kDocument), 2);
  const json job8 = {{"id", 8}, {"href", "/documents/8"}};
  service.addList(json{job7(), job8});
  service.addList(json::array({job7()}));
  service.addList(json::array({job7()}));
  service.addList(json::array());
  service.beforeCall(12, [this] {  // the third list fetch
    journal::SqliteDatabase db(file);
    db.execute("UPDATE deliveries SET cut_offs = 0 WHERE job_id = '7'");
  });
  run();

  const std::vector<std::string> heldBack = {update(7, "Downloading QUON"), download(kHref),
                                             update(7, "Sending QUON")};
  EXPECT_THAT(trace.lines(),
              ElementsAreArray(steps({{kCreated, fetchList()},
                                      heldBack,
                                      {update(8, "Downloading QUON"), download("/documents/8"),
                                       update(8, "Sending QUON"), processPdf("%PDF /documents/8"),
                                       update(8, "Done QUON"), pause(10), fetchList()},
                                      heldBack,
                                      {pause(10), fetchList()},
                                      handedOver(),
                                      {fetchList(), deactivate(), waitIdle()}})));
  auto errors = recordsAt(logging::ERROR);
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& error : errors) {
    EXPECT_THAT(error, AllOf(HasSubstr("Job 7 is not handed over"),
                             HasSubstr("cut off 3 times in a row"), HasSubstr(file)));
  }
  auto warnings = recordsAt(logging::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], AllOf(HasSubstr("Job 7"), HasSubstr("handing it over again")));
  EXPECT_THAT(observer.outcomes, ElementsAreArray({JobOutcome::failed, JobOutcome::handled,
                                                   JobOutcome::failed, JobOutcome::handled}));
  EXPECT_EQ(journal->find("7")->state, DeliveryState::doneReported);
  // Read at the start (not yet held), when it is held back and after each pass: the release
  // shows after the pass that follows it.
  const std::vector<std::string> none, seven = {"7"};
  EXPECT_THAT(observer.heldBackReads,
              ElementsAreArray({none, seven, seven, seven, seven, none, none}));
}

// A third cut-off is counted in the file: a relay started again holds the job back at once.
TEST_F(WorkerJournalTest, AHeldBackJobStaysHeldAcrossARestart) {
  journal->handingOver("7", kHref, text::sha256Hex(kDocument), 2);
  service.addList(json::array({job7()}));
  run();  // the script ends at the pause's next list fetch
  journal.reset();
  journal = openJournal();
  EXPECT_EQ(journal->find("7")->cutOffs, kCutOffLimit);
  service.addList(json::array({job7()}));
  run();
  EXPECT_EQ(trace.count(processPdf(kDocument)), 0u);
  EXPECT_EQ(recordsAt(logging::ERROR).size(), 2u);
  EXPECT_THAT(recordsAt(logging::WARNING), IsEmpty());
}

// The entry a previous run left behind, as each crash point leaves it, and what the next run
// does with the job when the service lists it again.
struct LeftEntryCase {
  std::string name;
  std::optional<DeliveryState> left;  // nullopt: no entry (killed before the hand-over)
  std::string href = kHref;
  std::string document = kDocument;  // whose digest the entry holds
  int cutOffs = 0;                   // runs cut off inside that hand-over before
  bool leftList = false;             // a listing without the job came after the entry
  bool handedOver;
  int warnings;
  bool waitsAfter = false;  // the pass was no new work: the worker waits instead of fetching
};

void PrintTo(const LeftEntryCase& c, std::ostream* os) {
  *os << c.name;
}

class LeftEntryTest : public WorkerJournalTest,
                      public ::testing::WithParamInterface<LeftEntryCase> {};

TEST_P(LeftEntryTest, DecidesTheHandOverAndKeepsTheStatuses) {
  const LeftEntryCase& c = GetParam();
  if (c.left) {
    journal->handingOver("7", c.href, text::sha256Hex(c.document), c.cutOffs);
    if (*c.left != DeliveryState::handingOver) journal->delivered("7");
    if (*c.left == DeliveryState::doneReported) journal->doneReported("7");
    if (c.leftList) journal->listed({});
  }
  service.addList(json::array({job7()}));
  service.addList(json::array());
  run();

  EXPECT_THAT(
      trace.lines(),
      ElementsAreArray(
          steps({{kCreated, fetchList()},
                 c.handedOver ? handedOver() : notHandedOver(),
                 c.waitsAfter ? std::vector<std::string>{deactivate(), waitIdle()}
                              : std::vector<std::string>{fetchList(), deactivate(), waitIdle()}})));
  auto warnings = recordsAt(logging::WARNING);
  ASSERT_EQ(warnings.size(), static_cast<std::size_t>(c.warnings));
  if (c.warnings) {
    EXPECT_THAT(warnings[0], AllOf(HasSubstr("Job 7"), HasSubstr("handing it over again")));
  }
  EXPECT_EQ(journal->find("7")->state, DeliveryState::doneReported);
  EXPECT_EQ(journal->find("7")->sha256, text::sha256Hex(kDocument));
  EXPECT_THAT(recordsAt(logging::ERROR), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Entries, LeftEntryTest,
    ::testing::Values(
        LeftEntryCase{.name = "None", .left = std::nullopt, .handedOver = true, .warnings = 0},
        LeftEntryCase{.name = "KilledInsideTheSender",
                      .left = DeliveryState::handingOver,
                      .handedOver = true,
                      .warnings = 1},
        LeftEntryCase{.name = "KilledAfterTheSender",
                      .left = DeliveryState::delivered,
                      .handedOver = false,
                      .warnings = 0},
        LeftEntryCase{.name = "CutOffTwice",
                      .left = DeliveryState::handingOver,
                      .cutOffs = 1,
                      .handedOver = true,
                      .warnings = 1},
        // "Done QUON" was taken, or the service would not list the job without a break.
        LeftEntryCase{.name = "DoneReportedStillListed",
                      .left = DeliveryState::doneReported,
                      .handedOver = false,
                      .warnings = 0,
                      .waitsAfter = true},
        // Gone from the list and back: the service asks again, whatever the entry said.
        LeftEntryCase{.name = "DoneReportedThenLeftTheList",
                      .left = DeliveryState::doneReported,
                      .leftList = true,
                      .handedOver = true,
                      .warnings = 0},
        LeftEntryCase{.name = "DeliveredThenLeftTheList",
                      .left = DeliveryState::delivered,
                      .leftList = true,
                      .handedOver = true,
                      .warnings = 0},
        LeftEntryCase{.name = "HeldBackThenLeftTheList",
                      .left = DeliveryState::handingOver,
                      .cutOffs = kCutOffLimit,
                      .leftList = true,
                      .handedOver = true,
                      .warnings = 0},
        // The same job id with another document is a new delivery, whatever the entry says.
        LeftEntryCase{.name = "OtherDocument",
                      .left = DeliveryState::delivered,
                      .document = "%PDF another",
                      .handedOver = true,
                      .warnings = 0},
        LeftEntryCase{.name = "OtherLink",
                      .left = DeliveryState::delivered,
                      .href = "/documents/7?v=1",
                      .handedOver = true,
                      .warnings = 0},
        LeftEntryCase{.name = "OtherLinkLeftHandingOver",
                      .left = DeliveryState::handingOver,
                      .href = "/documents/old",
                      .handedOver = true,
                      .warnings = 0}),
    [](const auto& info) { return info.param.name; });

// The record before the hand-over cannot be written: the document does not go to the sender,
// the pass ends with the pause, and the next pass delivers it.
TEST_F(WorkerJournalTest, FailedWriteBeforeTheHandOverHoldsTheJobForTheNextPass) {
  service.addList(json::array({job7()}));
  service.addList(json::array({job7()}));
  service.addList(json::array());
  service.beforeCall(1, [this] { holdWriteLock(); });     // after the job list was recorded
  service.beforeCall(4, [this] { releaseWriteLock(); });  // the second list fetch
  run();

  EXPECT_THAT(
      trace.lines(),
      ElementsAreArray(steps({{kCreated, fetchList(), update(7, "Downloading QUON"),
                               download(kHref), update(7, "Sending QUON"), pause(10), fetchList()},
                              handedOver(),
                              {fetchList(), deactivate(), waitIdle()}})));
  auto errors = recordsAt(logging::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0],
              AllOf(HasSubstr("Job 7 failed"), HasSubstr(file), HasSubstr("database is locked")));
  EXPECT_EQ(journal->find("7")->state, DeliveryState::doneReported);
}

// Once the sender has the document, a journal that cannot be written does not hold back
// "Done QUON" (the service would offer the job again): ERROR, and the pass ends with the pause.
// A job list the journal cannot record is not acted on, not even an empty one (a job that
// comes back later would be taken for one that never left): the pass fails with the pause.
TEST_F(WorkerJournalTest, FailedWritesAfterTheHandOverStillReportDone) {
  service.addList(json::array({job7()}));
  service.addList(json::array());
  afterSender = [this] { holdWriteLock(); };
  run();

  EXPECT_THAT(trace.lines(),
              ElementsAreArray(steps({{kCreated, fetchList()},
                                      handedOver(),
                                      {pause(10), fetchList(), pause(10), fetchList()}})));
  // As delivered; then the done mark each time the worker settles the journal before it
  // pauses, and the empty list between.
  auto errors = recordsAt(logging::ERROR);
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_THAT(errors[0], AllOf(HasSubstr("Job 7: its journal entry could not be updated"),
                               HasSubstr("as delivered")));
  for (std::size_t i : {1u, 3u}) {
    EXPECT_THAT(errors[i], AllOf(HasSubstr("The delivery journal could not be updated"),
                                 HasSubstr("cannot record job 7 as done reported")));
  }
  EXPECT_THAT(errors[2], AllOf(HasSubstr("Job list pass failed while recording the job list in "
                                         "the delivery journal: " +
                                         file + ": cannot record the job list"),
                               HasSubstr("database is locked")));
  releaseWriteLock();
  journal->flush();  // the mark was kept for the next try
  EXPECT_EQ(journal->find("7")->state, DeliveryState::doneReported);
}

// A document the sender refused was not delivered: its next try is a first hand-over, without
// the WARNING of a hand-over cut short by a crash.
TEST_F(WorkerJournalTest, DocumentTheSenderRefusedIsNoRepeatNextTime) {
  service.addList(json::array({job7()}));
  service.addList(json::array({job7()}));
  service.addList(json::array());
  sender.failOn = {kDocument};
  service.beforeCall(4, [this] { sender.failOn.clear(); });  // the second list fetch
  run();

  EXPECT_THAT(trace.lines(),
              ElementsAreArray(
                  steps({{kCreated, fetchList(), update(7, "Downloading QUON"), download(kHref),
                          update(7, "Sending QUON"), processPdf(kDocument), pause(10), fetchList()},
                         handedOver(),
                         {fetchList(), deactivate(), waitIdle()}})));
  EXPECT_THAT(recordsAt(logging::WARNING), IsEmpty());
  auto errors = recordsAt(logging::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("paper jam"));
  EXPECT_EQ(journal->find("7")->state, DeliveryState::doneReported);
}

}  // namespace
}  // namespace quonserver::testing
