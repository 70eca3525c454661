// The delivery journal on SQLite: one table, one row per job, prepared statements only.
#include "quonserver/journal/delivery_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "quonserver/journal/journal_error.h"
#include "quonserver/journal/sqlite_handle.h"

namespace quonserver::journal {

namespace {

// Raised when the layout of the table changes; a newer file is refused rather than guessed at.
constexpr int kSchemaVersion = 1;

constexpr const char* kSchema = R"sql(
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
)sql";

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
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    throw JournalError(pathText(file) + ": cannot create the folder " + pathText(folder) + ": " +
                       ec.message());
  }
}

struct DeliveryJournal::Impl {
  explicit Impl(const std::string& file) : db(file) {}

  SqliteDatabase db;
  std::optional<SqliteStatement> find, handingOver, delivered, doneReported, failed, prune;
};

DeliveryJournal::DeliveryJournal(std::filesystem::path file, JournalOptions options)
    : file_(std::move(file)), options_(std::move(options)) {
  createJournalFolder(file_);
  // Links may carry signatures in their query: the file is the owner's alone. SQLite gives its
  // -wal and -shm files the database file's mode. An existing file keeps its mode; a path that
  // cannot be created is left for SQLite to report.
  if (int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  try {
    impl_ = std::make_unique<Impl>(file_.string());
    SqliteDatabase& db = impl_->db;
    sqlite3_busy_timeout(db.get(), static_cast<int>(options_.busyTimeout.count()));
    // The first statement that reads the file: a file that is not a database fails here.
    if (db.queryText("PRAGMA journal_mode = WAL") != std::optional<std::string>("wal"))
      throw SqliteError(SQLITE_ERROR, "the file system does not support write-ahead logging");
    db.execute("PRAGMA synchronous = FULL");
    auto version = db.queryText("PRAGMA user_version");
    int found = version ? std::stoi(*version) : 0;
    if (found > kSchemaVersion) {
      throw SqliteError(SQLITE_ERROR, "written by a newer relay (schema " + std::to_string(found) +
                                          ", this relay knows " + std::to_string(kSchemaVersion) +
                                          ")");
    }
    if (found < kSchemaVersion) {
      SqliteTransaction t(db);
      db.execute(kSchema);
      db.execute(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
      t.commit();
    }
    impl_->find.emplace(db,
                        "SELECT href, sha256, state, handing_over_ms, delivered_ms, "
                        "done_reported_ms FROM deliveries WHERE job_id = ?1");
    impl_->handingOver.emplace(
        db,
        "INSERT INTO deliveries (job_id, href, sha256, state, handing_over_ms) "
        "VALUES (?1, ?2, ?3, 'handing-over', ?4) "
        "ON CONFLICT (job_id) DO UPDATE SET href = excluded.href, sha256 = excluded.sha256, "
        "state = 'handing-over', handing_over_ms = excluded.handing_over_ms, "
        "delivered_ms = NULL, done_reported_ms = NULL");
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
                         "done_reported_ms < ?1");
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
  return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

void DeliveryJournal::failWrite(const std::string& what, std::string_view jobId,
                                const std::exception& e) const {
  throw JournalError(pathText(file_) + ": cannot record job " + std::string(jobId) + " as " + what +
                     ": " + e.what());
}

std::optional<DeliveryEntry> DeliveryJournal::find(std::string_view jobId) {
  std::lock_guard lock(mutex_);
  try {
    StatementUse s(*impl_->find);
    s->bind(1, jobId);
    if (!s->step()) return std::nullopt;
    DeliveryEntry entry;
    entry.jobId = std::string(jobId);
    entry.href = s->text(0);
    entry.sha256 = s->text(1);
    entry.state = stateFrom(s->text(2));
    entry.handingOverAt = fromMillis(s->integer(3).value_or(0));
    if (auto ms = s->integer(4)) entry.deliveredAt = fromMillis(*ms);
    if (auto ms = s->integer(5)) entry.doneReportedAt = fromMillis(*ms);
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

void DeliveryJournal::handingOver(std::string_view jobId, std::string_view href,
                                  std::string_view sha256) {
  std::lock_guard lock(mutex_);
  try {
    withDoneMarks([&] {
      StatementUse s(*impl_->handingOver);
      s->bind(1, jobId);
      s->bind(2, href);
      s->bind(3, sha256);
      s->bind(4, toMillis(now()));
      s->run();
    });
  } catch (const SqliteError& e) {
    failWrite("handing over", jobId, e);
  }
}

void DeliveryJournal::delivered(std::string_view jobId) {
  std::lock_guard lock(mutex_);
  try {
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
