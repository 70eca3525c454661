// SPDX-License-Identifier: Apache-2.0
// The delivery journal on SQLite: one table, one row per job, prepared statements only; the
// marker beside it is a plain file.
#include "quonserver/journal/delivery_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <system_error>

#include "quonserver/journal/journal_error.h"
#include "quonserver/journal/sqlite_handle.h"

namespace quonserver::journal {

namespace {

// The layout's steps: kMigrations[n] brings a file at user_version n to n + 1, so a file of any
// older version is brought up to date and a new one takes every step. A file of a newer version
// is refused rather than guessed at.
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE IF NOT EXISTS deliveries (
  job_id TEXT PRIMARY KEY NOT NULL,
  href TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('handing-over', 'delivered', 'done-reported')),
  handing_over_ms INTEGER NOT NULL,
  delivered_ms INTEGER,
  done_reported_ms INTEGER
);
CREATE INDEX IF NOT EXISTS deliveries_done ON deliveries (done_reported_ms)
  WHERE state = 'done-reported';
)sql",
    // Entries of the older layout count as not yet seen to leave the list: the first listing
    // decides.
    R"sql(
ALTER TABLE deliveries ADD COLUMN cut_offs INTEGER NOT NULL DEFAULT 0;
ALTER TABLE deliveries ADD COLUMN left_list INTEGER NOT NULL DEFAULT 0;
)sql",
};
constexpr int kSchemaVersion = static_cast<int>(std::size(kMigrations));

std::int64_t toMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

WallTime fromMillis(std::int64_t ms) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::milliseconds(ms)));
}

DeliveryState stateFrom(const std::string& text) {
  if (text == "delivered") return DeliveryState::delivered;
  if (text == "done-reported") return DeliveryState::doneReported;
  return DeliveryState::handingOver;
}

std::string pathText(const std::filesystem::path& p) {
  return p.string();
}

// The marker and the folder entry that names it reach the disk before this returns.
bool writeMarker(const std::filesystem::path& marker) {
  static constexpr char kText[] = "this delivery journal has held entries\n";
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, kText, sizeof kText - 1) == static_cast<ssize_t>(sizeof kText - 1) &&
            ::fsync(fd) == 0;
  ::close(fd);
  std::filesystem::path folder = marker.parent_path();
  if (folder.empty()) folder = ".";
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ok = ::fsync(dir) == 0 && ok;
    ::close(dir);
  }
  return ok;
}

// Creates `folder` and whatever of its parents is missing, each for the owner alone whatever the
// umask: they hold the journal and the documents being downloaded. A folder that exists keeps
// its mode: the operator chose it.
void createPrivateFolder(const std::filesystem::path& folder, const std::filesystem::path& file) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return;
  if (const auto parent = folder.parent_path(); !parent.empty() && parent != folder)
    createPrivateFolder(parent, file);
  if (::mkdir(folder.c_str(), 0700) != 0) {
    int error = errno;
    if (error == EEXIST) {
      if (std::filesystem::is_directory(folder, ec)) return;  // made meanwhile
      error = ENOTDIR;                                        // a file in the way
    }
    throw JournalError(pathText(file) + ": cannot create the folder " + pathText(folder) + ": " +
                       std::strerror(error));
  }
  ::chmod(folder.c_str(), 0700);  // the umask may have taken bits off
}

// A damaged file fails every later pass; refused here, it stops start-up with what to do. The
// quick check reads every page but skips comparing indexes with their table: about half a second
// for 100,000 entries with the file cached.
void checkIntact(SqliteDatabase& db, const std::filesystem::path& file) {
  std::string verdict;
  try {
    verdict = db.queryText("PRAGMA quick_check(1)").value_or("no verdict");
  } catch (const SqliteError& e) {
    if ((e.code() & 0xff) != SQLITE_CORRUPT) throw;
    verdict = e.what();
  }
  if (verdict == "ok") return;
  // "*** in database main ***" comes first, on a line of its own.
  if (auto nl = verdict.find('\n'); verdict.starts_with("***") && nl != std::string::npos)
    verdict.erase(0, nl + 1);
  for (char& c : verdict)
    if (c == '\n' || c == '\r') c = ' ';
  const std::string name = pathText(file);
  throw JournalError(name + ": the delivery journal is damaged (" + verdict + "); move " + name +
                     " and its -wal and -shm files aside (keep them to look into) and start "
                     "again: a new journal is made, and documents the damaged one recorded as "
                     "delivered may be handed over again");
}

}  // namespace

std::string_view toString(DeliveryState state) {
  switch (state) {
    case DeliveryState::handingOver:
      return "handing-over";
    case DeliveryState::delivered:
      return "delivered";
    case DeliveryState::doneReported:
      return "done-reported";
  }
  return "handing-over";
}

void createJournalFolder(const std::filesystem::path& file) {
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) return;
  createPrivateFolder(folder, file);
}

// A commit is always written to the write-ahead log, which a killed process does not lose; a
// flushed one also waits for the disk, and since the log is flushed whole it makes every commit
// written before it durable as well.
enum class Durability { written, flushed };

struct DeliveryJournal::Impl {
  explicit Impl(const std::string& file) : db(file) {}

  // How the next commits reach the file. Run, not prepared: SQLite applies this pragma when it
  // compiles it.
  void commitsAre(Durability durability) {
    db.execute(durability == Durability::flushed ? "PRAGMA synchronous = FULL"
                                                 : "PRAGMA synchronous = NORMAL");
  }

  SqliteDatabase db;
  std::optional<SqliteStatement> find, heldBack, handingOver, holdBack, delivered, doneReported,
      failed, prune, clearListed, addListed, leftList;
};

std::filesystem::path DeliveryJournal::markerFileOf(const std::filesystem::path& journal) {
  std::filesystem::path marker = journal;
  marker += ".marker";
  return marker;
}

DeliveryJournal::DeliveryJournal(std::filesystem::path file, const time::TimeSource& time,
                                 JournalOptions options)
    : file_(std::move(file)), time_(time), options_(std::move(options)) {
  createJournalFolder(file_);
  // Links may carry signatures in their query: the file is the owner's alone. SQLite gives its
  // -wal and -shm files the database file's mode. An existing file keeps its mode; a path that
  // cannot be created is left for SQLite to report. A symbolic link is refused, here and by
  // SQLite: it could point the relay's writes anywhere.
  if (int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) {
    ::close(fd);
  } else if (errno == ELOOP) {
    throw JournalError(pathText(file_) +
                       ": cannot open the delivery journal: " + kSymbolicLinkRefused);
  }
  try {
    impl_ = std::make_unique<Impl>(file_.string());
    SqliteDatabase& db = impl_->db;
    sqlite3_busy_timeout(db.get(), static_cast<int>(options_.busyTimeout.count()));
    // The first statement that reads the file: a file that is not a database fails here.
    if (db.queryText("PRAGMA journal_mode = WAL") != std::optional<std::string>("wal"))
      throw SqliteError(SQLITE_ERROR, "the file system does not support write-ahead logging");
    db.execute("PRAGMA synchronous = FULL");
    checkIntact(db, file_);
    auto version = db.queryText("PRAGMA user_version");
    int found = version ? std::stoi(*version) : 0;
    if (found > kSchemaVersion) {
      throw SqliteError(SQLITE_ERROR, "written by a newer relay (schema " + std::to_string(found) +
                                          ", this relay knows " + std::to_string(kSchemaVersion) +
                                          ")");
    }
    if (found < kSchemaVersion) {
      SqliteTransaction t(db);
      for (int step = found; step < kSchemaVersion; ++step) db.execute(kMigrations[step]);
      db.execute(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
      t.commit();
    }
    markerPresent_ = std::filesystem::exists(markerFileOf(file_));
    // No layout yet: a new or emptied file.
    foundEmptied_ = found == 0 && markerPresent_;
    db.execute("PRAGMA temp_store = MEMORY");
    db.execute("CREATE TEMP TABLE listed (job_id TEXT PRIMARY KEY NOT NULL)");
    impl_->find.emplace(
        db,
        (std::string("SELECT ") + kEntryColumns + " FROM deliveries WHERE job_id = ?1").c_str());
    const std::string heldBack = std::string("SELECT ") + kEntryColumns +
                                 " FROM deliveries WHERE state = 'handing-over' AND cut_offs >= " +
                                 std::to_string(kCutOffLimit) + " ORDER BY handing_over_ms";
    impl_->heldBack.emplace(db, heldBack.c_str());
    impl_->handingOver.emplace(
        db,
        "INSERT INTO deliveries (job_id, href, sha256, state, handing_over_ms, cut_offs) "
        "VALUES (?1, ?2, ?3, 'handing-over', ?4, ?5) "
        "ON CONFLICT (job_id) DO UPDATE SET href = excluded.href, sha256 = excluded.sha256, "
        "state = 'handing-over', handing_over_ms = excluded.handing_over_ms, "
        "delivered_ms = NULL, done_reported_ms = NULL, cut_offs = excluded.cut_offs, "
        "left_list = 0");
    impl_->holdBack.emplace(db,
                            "UPDATE deliveries SET cut_offs = ?2 "
                            "WHERE job_id = ?1 AND state = 'handing-over'");
    impl_->clearListed.emplace(db, "DELETE FROM temp.listed");
    impl_->addListed.emplace(db, "INSERT OR IGNORE INTO temp.listed (job_id) VALUES (?1)");
    impl_->leftList.emplace(db,
                            "UPDATE deliveries SET left_list = 1 WHERE left_list = 0 AND "
                            "job_id NOT IN (SELECT job_id FROM temp.listed)");
    impl_->delivered.emplace(db,
                             "UPDATE deliveries SET state = 'delivered', delivered_ms = ?2 "
                             "WHERE job_id = ?1 AND state = 'handing-over'");
    impl_->doneReported.emplace(
        db,
        "UPDATE deliveries SET state = 'done-reported', done_reported_ms = ?2 WHERE job_id = ?1");
    impl_->failed.emplace(db,
                          "DELETE FROM deliveries WHERE job_id = ?1 AND state = 'handing-over'");
    impl_->prune.emplace(db,
                         "DELETE FROM deliveries WHERE state = 'done-reported' AND "
                         "done_reported_ms < ?1 AND left_list = 1");
    if (!markerPresent_ && db.queryText("SELECT EXISTS (SELECT 1 FROM deliveries)") == "1")
      markHeldEntries();  // a journal written before the marker existed
  } catch (const SqliteError& e) {
    impl_.reset();
    throw JournalError(pathText(file_) + ": cannot open the delivery journal: " + e.what());
  }
  prune();
}

DeliveryJournal::~DeliveryJournal() {
  if (!impl_) return;
  try {
    flush();
  } catch (const JournalError&) {
    // The marks only allow pruning; the entries stay at delivered, which decides the same.
  }
}

WallTime DeliveryJournal::now() const {
  return time_.wallNow();
}

void DeliveryJournal::failWrite(const std::string& what, std::string_view jobId,
                                const std::exception& e) const {
  throw JournalError(pathText(file_) + ": cannot record job " + std::string(jobId) + " as " + what +
                     ": " + e.what());
}

bool isHeldBack(const DeliveryEntry& entry) {
  return entry.state == DeliveryState::handingOver && entry.cutOffs >= kCutOffLimit;
}

DeliveryEntry entryFrom(const SqliteStatement& s) {
  DeliveryEntry entry;
  entry.jobId = s.text(0);
  entry.href = s.text(1);
  entry.sha256 = s.text(2);
  entry.state = stateFrom(s.text(3));
  entry.handingOverAt = fromMillis(s.integer(4).value_or(0));
  if (auto ms = s.integer(5)) entry.deliveredAt = fromMillis(*ms);
  if (auto ms = s.integer(6)) entry.doneReportedAt = fromMillis(*ms);
  entry.cutOffs = static_cast<int>(s.integer(7).value_or(0));
  entry.leftList = s.integer(8).value_or(0) != 0;
  return entry;
}

std::optional<DeliveryEntry> DeliveryJournal::find(std::string_view jobId) {
  std::lock_guard lock(mutex_);
  try {
    StatementUse s(*impl_->find);
    s->bind(1, jobId);
    if (!s->step()) return std::nullopt;
    DeliveryEntry entry = entryFrom(*impl_->find);
    for (const auto& [id, at] : doneMarks_) {
      if (id == jobId) {
        entry.state = DeliveryState::doneReported;
        entry.doneReportedAt = at;
      }
    }
    return entry;
  } catch (const SqliteError& e) {
    throw JournalError(pathText(file_) + ": cannot read the entry of job " + std::string(jobId) +
                       ": " + e.what());
  }
}

std::vector<DeliveryEntry> DeliveryJournal::heldBack() {
  std::lock_guard lock(mutex_);
  try {
    StatementUse s(*impl_->heldBack);
    std::vector<DeliveryEntry> entries;
    while (s->step()) entries.push_back(entryFrom(*impl_->heldBack));
    return entries;
  } catch (const SqliteError& e) {
    throw JournalError(pathText(file_) + ": cannot read the held-back jobs: " + e.what());
  }
}

void DeliveryJournal::writeDoneMarks() {
  for (const auto& [id, at] : doneMarks_) {
    // An entry that is gone (pruned, or removed by hand) needs no mark.
    StatementUse s(*impl_->doneReported);
    s->bind(1, id);
    s->bind(2, toMillis(at));
    s->run();
  }
  StatementUse s(*impl_->prune);
  s->bind(1, toMillis(now() - options_.keepDone));
  s->run();
}

template <typename Write>
void DeliveryJournal::withDoneMarks(Write write) {
  if (doneMarks_.empty()) return write();
  SqliteTransaction t(impl_->db);
  writeDoneMarks();
  write();
  t.commit();
  doneMarks_.clear();
}

void DeliveryJournal::markHeldEntries() {
  if (!markerPresent_) markerPresent_ = writeMarker(markerFileOf(file_));
}

void DeliveryJournal::handingOver(std::string_view jobId, std::string_view href,
                                  std::string_view sha256, int cutOffs) {
  std::lock_guard lock(mutex_);
  try {
    // Written, not flushed: a killed relay finds it, and the delivered mark that follows makes
    // it durable. Only a power loss inside the hand-over may take it, and with it the cut-off's
    // WARNING; what the device was handed is never counted as delivered without the flush.
    impl_->commitsAre(Durability::written);
    withDoneMarks([&] {
      StatementUse s(*impl_->handingOver);
      s->bind(1, jobId);
      s->bind(2, href);
      s->bind(3, sha256);
      s->bind(4, toMillis(now()));
      s->bind(5, std::int64_t{cutOffs});
      s->run();
    });
  } catch (const SqliteError& e) {
    failWrite("handing over", jobId, e);
  }
  markHeldEntries();
}

void DeliveryJournal::holdBack(std::string_view jobId, int cutOffs) {
  std::lock_guard lock(mutex_);
  try {
    impl_->commitsAre(Durability::flushed);
    withDoneMarks([&] {
      StatementUse s(*impl_->holdBack);
      s->bind(1, jobId);
      s->bind(2, std::int64_t{cutOffs});
      s->run();
    });
  } catch (const SqliteError& e) {
    failWrite("held back", jobId, e);
  }
}

void DeliveryJournal::listed(const std::vector<std::string>& jobIds) {
  std::lock_guard lock(mutex_);
  try {
    // One transaction even without pending done marks: the listing is written whole or not.
    // Flushed: after a power loss, a job that left the list and came back must not be taken for
    // one that never left.
    impl_->commitsAre(Durability::flushed);
    SqliteTransaction t(impl_->db);
    writeDoneMarks();
    StatementUse(*impl_->clearListed)->run();
    for (const auto& id : jobIds) {
      StatementUse s(*impl_->addListed);
      s->bind(1, id);
      s->run();
    }
    StatementUse(*impl_->leftList)->run();
    t.commit();
    doneMarks_.clear();
  } catch (const SqliteError& e) {
    throw JournalError(pathText(file_) + ": cannot record the job list: " + e.what());
  }
}

void DeliveryJournal::delivered(std::string_view jobId) {
  std::lock_guard lock(mutex_);
  try {
    impl_->commitsAre(Durability::flushed);
    withDoneMarks([&] {
      StatementUse s(*impl_->delivered);
      s->bind(1, jobId);
      s->bind(2, toMillis(now()));
      s->run();
      if (impl_->db.changes() == 0)
        throw SqliteError(SQLITE_NOTFOUND, "it has no entry at handing-over");
    });
  } catch (const SqliteError& e) {
    failWrite("delivered", jobId, e);
  }
}

void DeliveryJournal::doneReported(std::string_view jobId) {
  std::lock_guard lock(mutex_);
  doneMarks_.emplace_back(jobId, now());
}

void DeliveryJournal::flush() {
  std::lock_guard lock(mutex_);
  if (doneMarks_.empty()) return;
  try {
    impl_->commitsAre(Durability::flushed);
    withDoneMarks([] {});
  } catch (const SqliteError& e) {
    std::string ids;
    for (const auto& mark : doneMarks_) ids += (ids.empty() ? "" : ", ") + mark.first;
    failWrite("done reported", ids, e);
  }
}

void DeliveryJournal::handOverFailed(std::string_view jobId) {
  std::lock_guard lock(mutex_);
  try {
    impl_->commitsAre(Durability::flushed);
    withDoneMarks([&] {
      StatementUse s(*impl_->failed);
      s->bind(1, jobId);
      s->run();
    });
  } catch (const SqliteError& e) {
    failWrite("not handed over", jobId, e);
  }
}

std::size_t DeliveryJournal::prune() {
  std::lock_guard lock(mutex_);
  try {
    StatementUse s(*impl_->prune);
    s->bind(1, toMillis(now() - options_.keepDone));
    s->run();
    return static_cast<std::size_t>(impl_->db.changes());
  } catch (const SqliteError& e) {
    throw JournalError(pathText(file_) + ": cannot prune old entries: " + e.what());
  }
}

}  // namespace quonserver::journal
