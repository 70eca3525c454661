// SPDX-License-Identifier: Apache-2.0
// The delivery journal: one SQLite file that says, per job, which document was handed to the
// sender, how far its delivery got, how often the relay was cut off inside it and whether the
// job has left the service's list since, so that a restart never hands a delivered document
// over again unless the service asks for it again. Every write is in the file (WAL) before the
// call returns, so a killed process loses none; each is also flushed to the disk except the
// handing-over mark, which the delivered mark's flush carries, and the done-reported mark,
// which decides nothing that delivered does not and waits for the next write.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quonserver/time/time_source.h"

namespace quonserver::journal {

// Each state is entered in this order and written before the relay goes on:
// handingOver before the sender is called, delivered when it returned, doneReported when the
// service took "Done QUON".
enum class DeliveryState { handingOver, delivered, doneReported };

// "handing-over", "delivered", "done-reported": the text stored in the file.
std::string_view toString(DeliveryState state);

using WallTime = std::chrono::system_clock::time_point;

// Runs cut off inside the same hand-over, in a row, after which its document is held back: not
// handed over again until an operator releases it.
inline constexpr int kCutOffLimit = 3;

struct DeliveryEntry {
  std::string jobId;  // the id as JSON text
  std::string href;
  std::string sha256;  // of the document, lower-case hex
  DeliveryState state = DeliveryState::handingOver;
  WallTime handingOverAt;
  std::optional<WallTime> deliveredAt;
  std::optional<WallTime> doneReportedAt;
  // How many earlier runs were cut off inside this very hand-over (same job, link and digest).
  int cutOffs = 0;
  // A successful listing without the job came after this entry was started: if the job is
  // listed again, the service is asking for it again.
  bool leftList = false;
};

// Whether the entry is held back: at handing-over, cut off kCutOffLimit times or more.
bool isHeldBack(const DeliveryEntry& entry);

class SqliteStatement;
// What every read of whole entries selects, in the order entryFrom reads it.
inline constexpr const char* kEntryColumns =
    "job_id, href, sha256, state, handing_over_ms, delivered_ms, done_reported_ms, cut_offs, "
    "left_list";
// The entry in the current row of a statement that selected kEntryColumns.
DeliveryEntry entryFrom(const SqliteStatement& s);

struct JournalOptions {
  // How long a write waits for another connection's lock (an operator's sqlite3 shell, say)
  // before it fails.
  std::chrono::milliseconds busyTimeout{2000};
  // Entries done-reported longer ago than this, whose job has left the list, are pruned.
  std::chrono::hours keepDone{24 * 7};
};

// Creates the folder `file` is in, and its missing parents, for the owner alone (0700) whatever
// the umask; one that exists keeps its mode. Throws JournalError naming the file.
void createJournalFolder(const std::filesystem::path& file);

class DeliveryJournal {
 public:
  // Opens or creates the journal (0600, and its folder), refusing a symbolic link, brings an older
  // layout up to date and prunes old entries. Throws JournalError "<file>: cannot open the delivery
  // journal: <reason>" when the file is unusable or was written by a newer relay, and "<file>: the
  // delivery journal is damaged (<what SQLite found>); move ..." when it fails SQLite's quick
  // integrity check. Each state change is stamped, and what is old enough to prune decided, on
  // `time`'s wall clock; it must outlive this.
  DeliveryJournal(std::filesystem::path file, const time::TimeSource& time,
                  JournalOptions options = {});
  ~DeliveryJournal();
  DeliveryJournal(const DeliveryJournal&) = delete;
  DeliveryJournal& operator=(const DeliveryJournal&) = delete;

  const std::filesystem::path& file() const { return file_; }

  // "<journal>.marker": created beside the journal once it holds an entry, so that a journal
  // found empty later (truncated, deleted, replaced by a new file) is noticed.
  static std::filesystem::path markerFileOf(const std::filesystem::path& journal);
  // True when this open found no journal (an empty or new file) although the marker says one
  // with entries was here: what it had recorded as delivered is forgotten.
  bool foundEmptied() const { return foundEmptied_; }

  // The job's entry, if it has one.
  std::optional<DeliveryEntry> find(std::string_view jobId);
  // The entries held back (at handing-over, cut off kCutOffLimit times or more), oldest first.
  std::vector<DeliveryEntry> heldBack();

  // The writes. Each is one transaction, which also carries the pending done marks, and throws
  // JournalError naming the file, the job and the reason when it cannot be made. All but
  // handingOver wait for the disk.
  // Starts (or starts over) the job's entry for this document, at handing-over, with the number
  // of earlier runs cut off inside this same hand-over (0 for a first one).
  void handingOver(std::string_view jobId, std::string_view href, std::string_view sha256,
                   int cutOffs = 0);
  // The entry at handing-over is not handed over again: it records `cutOffs` cut-offs.
  void holdBack(std::string_view jobId, int cutOffs);
  // A listing of the service's jobs arrived, with these ids: every entry whose job is not among
  // them has left the list.
  void listed(const std::vector<std::string>& jobIds);
  // The sender returned. The entry must be at handing-over.
  void delivered(std::string_view jobId);
  // The service took "Done QUON". The mark is kept in memory and written with the next write
  // or by flush(): a delivered entry is not handed over again either (a lost mark costs one more
  // "Done QUON"), so it is not worth a durable transaction of its own. find() sees it at once.
  void doneReported(std::string_view jobId);
  // Writes the pending done marks and prunes what is old enough; kept for the next try when it
  // fails. Throws JournalError naming the file, the jobs and the reason.
  void flush();
  // The sender refused the document: an entry at handing-over goes, so that the next try is a
  // first hand-over and not taken for one cut short by a crash.
  void handOverFailed(std::string_view jobId);

  // Removes entries done-reported longer ago than keepDone whose job has left the list; returns
  // how many.
  std::size_t prune();

 private:
  struct Impl;
  WallTime now() const;
  [[noreturn]] void failWrite(const std::string& what, std::string_view jobId,
                              const std::exception& e) const;

  // Creates the marker once the journal holds an entry; a failure leaves it for the next write.
  void markHeldEntries();
  // Inside an open transaction: the pending done marks, then the pruning.
  void writeDoneMarks();
  // Runs `write` in one transaction with the pending done marks, which go once it commits.
  template <typename Write>
  void withDoneMarks(Write write);

  std::filesystem::path file_;
  const time::TimeSource& time_;
  JournalOptions options_;
  std::mutex mutex_;  // the worker writes, a test or status reader may look up
  std::unique_ptr<Impl> impl_;
  std::vector<std::pair<std::string, WallTime>> doneMarks_;  // job id, when "Done QUON" was taken
  bool markerPresent_ = false;
  bool foundEmptied_ = false;
};

}  // namespace quonserver::journal
