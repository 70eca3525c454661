// SPDX-License-Identifier: Apache-2.0
// RAII handles for a SQLite connection and its prepared statements. Values reach SQL only as
// bound parameters; every failure is thrown with SQLite's own message.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quonserver::journal {

// Thrown with SQLite's message; the journal adds the file and the step.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Whether opening a database file that is not there creates it.
enum class OpenMode { createMissing, existingOnly };

class SqliteDatabase {
 public:
  // Opens the database file read-write, creating it when missing unless `mode` says otherwise;
  // a symbolic link is refused.
  explicit SqliteDatabase(const std::string& file, OpenMode mode = OpenMode::createMissing);

  sqlite3* get() const { return db_.get(); }
  // Runs SQL without parameters (pragmas, schema, transaction control).
  void execute(const char* sql);
  // The first column of the first row of SQL without parameters, as text; nullopt without a row.
  std::optional<std::string> queryText(const char* sql);
  // Number of rows the last statement changed.
  int changes() const { return sqlite3_changes(db_.get()); }
  [[noreturn]] void fail(int code) const;

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Close> db_;
};

class SqliteStatement {
 public:
  SqliteStatement(SqliteDatabase& db, const char* sql);

  // Parameters are numbered from 1, as SQLite numbers them.
  void bind(int index, std::string_view text);
  void bind(int index, std::int64_t value);
  // Steps once: true when a row is ready to be read.
  bool step();
  // Steps to the end, for statements that return no rows.
  void run();
  // Clears the bindings and rewinds, so the statement can run again.
  void reset();

  std::string text(int column) const;
  std::optional<std::int64_t> integer(int column) const;

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  SqliteDatabase& db_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

// Rewinds a statement however the scope is left, so a failed step never leaves it busy.
class StatementUse {
 public:
  explicit StatementUse(SqliteStatement& s) : s_(s) {}
  ~StatementUse() { s_.reset(); }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  SqliteStatement* operator->() { return &s_; }

 private:
  SqliteStatement& s_;
};

// BEGIN IMMEDIATE now; ROLLBACK unless commit() was called.
class SqliteTransaction {
 public:
  explicit SqliteTransaction(SqliteDatabase& db);
  ~SqliteTransaction();
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;
  void commit();

 private:
  SqliteDatabase& db_;
  bool open_ = true;
};

}  // namespace quonserver::journal
