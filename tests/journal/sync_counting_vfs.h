// SPDX-License-Identifier: Apache-2.0
// A SQLite VFS that passes everything to the default one and counts the flushes (xSync) of
// each kind of file, so that a test can see which journal writes wait for the disk. Installed
// as the default VFS for its lifetime; one at a time.
#pragma once

#include <sqlite3.h>

namespace quonserver::testing {

class SyncCountingVfs {
 public:
  SyncCountingVfs();
  ~SyncCountingVfs();
  SyncCountingVfs(const SyncCountingVfs&) = delete;
  SyncCountingVfs& operator=(const SyncCountingVfs&) = delete;

  // Flushes of write-ahead logs and of database files since the last reset().
  int logFlushes() const;
  int databaseFlushes() const;
  void reset();

 private:
  sqlite3_vfs* original_;
  sqlite3_vfs vfs_;
};

}  // namespace quonserver::testing
