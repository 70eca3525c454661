// SPDX-License-Identifier: Apache-2.0
// SQLite connection, statement and transaction handles.
#include "quonserver/journal/sqlite_handle.h"

namespace quonserver::journal {

SqliteDatabase::SqliteDatabase(const std::string& file, OpenMode mode) {
  sqlite3* raw = nullptr;
  const int create = mode == OpenMode::createMissing ? SQLITE_OPEN_CREATE : 0;
  int rc = sqlite3_open_v2(
      file.c_str(), &raw,
      SQLITE_OPEN_READWRITE | create | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  db_.reset(raw);  // a handle comes back even on failure, and must be closed
  if (rc != SQLITE_OK) {
    // The connection's message is used when a handle came back; otherwise only the result code can
    // be described.
    std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    throw SqliteError(rc, message);
  }
  // Later failures carry extended result codes, so SqliteError::code() can tell finer causes
  // apart.
  sqlite3_extended_result_codes(raw, 1);
}

// It reads the connection's latest error message, so it must be called right after the failing
// call, before another call on the connection replaces that message.
void SqliteDatabase::fail(int code) const {
  throw SqliteError(code, sqlite3_errmsg(db_.get()));
}

void SqliteDatabase::execute(const char* sql) {
  int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(rc);
}

std::optional<std::string> SqliteDatabase::queryText(const char* sql) {
  SqliteStatement s(*this, sql);
  StatementUse use(s);
  if (!use->step()) return std::nullopt;
  return use->text(0);
}

SqliteStatement::SqliteStatement(SqliteDatabase& db, const char* sql) : db_(db) {
  sqlite3_stmt* raw = nullptr;
  // A length of -1 reads sql up to its NUL. The statement is stored before rc is checked, so
  // whatever came back is finalized when fail throws.
  int rc = sqlite3_prepare_v3(db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  stmt_.reset(raw);
  if (rc != SQLITE_OK) db.fail(rc);
}

void SqliteStatement::bind(int index, std::string_view text) {
  int rc = sqlite3_bind_text(stmt_.get(), index, text.data(), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) db_.fail(rc);
}

void SqliteStatement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_.get(), index, value);
  if (rc != SQLITE_OK) db_.fail(rc);
}

bool SqliteStatement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any result other than ROW or DONE throws; fail is [[noreturn]], so nothing is returned after
  // it.
  db_.fail(rc);
}

void SqliteStatement::run() {
  while (step()) {
  }
}

void SqliteStatement::reset() {
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
}

std::string SqliteStatement::text(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_.get(), column);
  // A NULL column reads as an empty string, the same as empty text.
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column)));
}

std::optional<std::int64_t> SqliteStatement::integer(int column) const {
  // The type is checked first because sqlite3_column_int64 gives 0 for NULL, which would hide the
  // difference.
  if (sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(stmt_.get(), column);
}

SqliteTransaction::SqliteTransaction(SqliteDatabase& db) : db_(db) {
  // IMMEDIATE takes the write lock at once, so a busy database fails here rather than at the first
  // write inside the transaction.
  db_.execute("BEGIN IMMEDIATE");
}

SqliteTransaction::~SqliteTransaction() {
  // This runs while an exception unwinds, so ROLLBACK's result is ignored rather than thrown.
  if (open_) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqliteTransaction::commit() {
  db_.execute("COMMIT");
  // This is cleared only after COMMIT succeeded; when COMMIT throws, the destructor still rolls
  // back.
  open_ = false;
}

}  // namespace quonserver::journal
