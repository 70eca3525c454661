// SPDX-License-Identifier: Apache-2.0
// The operator's reads and the release, in SQL against the journal's one table.
#include "quonserver/ctl/operator_journal.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "quonserver/ctl/job_id_text.h"
#include "quonserver/journal/journal_error.h"
#include "quonserver/journal/sqlite_handle.h"

namespace quonserver::ctl {

namespace {

// The layout this tool reads: the one with cut_offs and left_list. An older one has no held-back
// entries; the relay brings it up to date when it opens it.
constexpr int kLayoutWithCutOffs = 2;

// The select list that journal::entryFrom reads back. Callers append their own WHERE and ORDER BY.
const std::string kColumns = std::string("SELECT ") + journal::kEntryColumns + " FROM deliveries";

}  // namespace

struct OperatorJournal::Impl {
  // The database is opened without creating it, so a wrong path cannot leave a new empty journal
  // behind.
  Impl(const std::string& file) : db(file, journal::OpenMode::existingOnly) {}
  journal::SqliteDatabase db;
  int layout = 0;
};

OperatorJournal::OperatorJournal(std::filesystem::path file, std::chrono::milliseconds busyTimeout)
    : file_(std::move(file)) {
  const std::string name = file_.string();
  // lstat does not follow a link, so S_ISLNK below sees the link itself rather than its target.
  struct stat st {};
  // The file is checked before SQLite touches it, so a missing journal gets its own message
  // pointing to --journal and --config.
  if (::lstat(file_.c_str(), &st) != 0) {
    if (errno == ENOENT)
      throw CtlError(name +
                     ": there is no delivery journal here (the relay makes it when it "
                     "starts; --journal or --config names another)");
    // Any other lstat failure, such as a permission error, is reported with the system's text.
    throw CtlError(name + ": cannot open the delivery journal: " + std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode))
    throw CtlError(name + ": cannot open the delivery journal: " + journal::kSymbolicLinkRefused);
  try {
    impl_ = std::make_unique<Impl>(name);
    // While the relay holds a write lock, SQLite retries for up to `busyTimeout` (five seconds by
    // default) instead of failing at once.
    sqlite3_busy_timeout(impl_->db.get(), static_cast<int>(busyTimeout.count()));
    // A missing answer counts as layout 0.
    impl_->layout = std::stoi(impl_->db.queryText("PRAGMA user_version").value_or("0"));
  } catch (const journal::SqliteError& e) {
    throw CtlError(name + ": cannot open the delivery journal: " + e.what());
  }
  // Only a newer layout is refused. An older one is opened, and entries and release then treat it
  // as holding nothing.
  if (impl_->layout > kLayoutWithCutOffs)
    throw CtlError(name + ": written by a newer relay (schema " + std::to_string(impl_->layout) +
                   ", this quonctl knows " + std::to_string(kLayoutWithCutOffs) + ")");
}

OperatorJournal::~OperatorJournal() = default;

std::vector<journal::DeliveryEntry> OperatorJournal::entries(bool heldBackOnly) {
  std::vector<journal::DeliveryEntry> found;
  // A layout below 2 has no cut_offs column, so the SQL below would not run on it.
  if (impl_->layout < kLayoutWithCutOffs) return found;  // empty, or never held anything back
  std::string sql = kColumns;
  // The held-back condition matches stateOf in the jobs listing: still handing over and cut off at
  // least kCutOffLimit times.
  if (heldBackOnly)
    sql += " WHERE state = 'handing-over' AND cut_offs >= " + std::to_string(journal::kCutOffLimit);
  // The oldest hand-over comes first, and job_id breaks ties so that the order is stable from run
  // to run.
  sql += " ORDER BY handing_over_ms, job_id";
  try {
    journal::SqliteStatement s(impl_->db, sql.c_str());
    journal::StatementUse use(s);
    while (use->step()) found.push_back(journal::entryFrom(s));
  } catch (const journal::SqliteError& e) {
    // The SQLite failure is rewrapped with the file name, as one line for main to print.
    throw CtlError(file_.string() + ": cannot read the delivery journal: " + e.what());
  }
  return found;
}

std::string OperatorJournal::release(std::string_view typed) {
  const std::string name = file_.string();
  const std::string shown(typed);
  // An old layout can hold no held-back job, so the operator gets the same message as for an
  // unknown id.
  if (impl_->layout < kLayoutWithCutOffs)
    throw CtlError(name + ": no job " + shown + " in the delivery journal");
  try {
    // One transaction: the relay cannot move the entry between the look and the reset.
    journal::SqliteTransaction transaction(impl_->db);
    // Prepared once and bound again for each candidate the typed id may mean.
    journal::SqliteStatement find(impl_->db,
                                  (std::string(kColumns) + " WHERE job_id = ?1").c_str());
    std::optional<journal::DeliveryEntry> entry;
    // The first candidate that matches wins. For example, typing 7 finds the number 7 before the
    // string "7".
    for (const auto& candidate : storedJobIdCandidates(typed)) {
      journal::StatementUse use(find);
      use->bind(1, candidate);
      if (use->step()) {
        entry = journal::entryFrom(find);
        break;
      }
    }
    // CtlError is not a SqliteError, so it passes the catch below unchanged, and the transaction
    // is left without a commit.
    if (!entry) throw CtlError(name + ": no job " + shown + " in the delivery journal");
    // A job the relay still hands over on its own, or one it has finished, is refused with its
    // state.
    if (!journal::isHeldBack(*entry)) {
      std::string why = "it is " + std::string(journal::toString(entry->state));
      if (entry->state == journal::DeliveryState::handingOver)
        why += ", cut off " + std::to_string(entry->cutOffs) + " of " +
               std::to_string(journal::kCutOffLimit) + " times";
      throw CtlError(name + ": job " + shownJobId(entry->jobId) + " is not held back (" + why +
                     ")");
    }
    // The state test is repeated in the UPDATE, so only an entry still handing over is reset.
    journal::SqliteStatement reset(impl_->db,
                                   "UPDATE deliveries SET cut_offs = 0 WHERE job_id = ?1 AND "
                                   "state = 'handing-over'");
    journal::StatementUse use(reset);
    // Binds the stored id found, not the typed text, so the row matched above is the one reset.
    use->bind(1, entry->jobId);
    use->run();
    transaction.commit();
    // The stored JSON text is returned; the caller turns it back into the operator's form with
    // shownJobId.
    return entry->jobId;
  } catch (const journal::SqliteError& e) {
    // Only SQLite failures arrive here, named with the id as typed.
    throw CtlError(name + ": cannot release job " + shown + ": " + e.what());
  }
}

}  // namespace quonserver::ctl
