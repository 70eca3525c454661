// SPDX-License-Identifier: Apache-2.0
// One relay per journal: exclusive flocks on the journal file itself and on "<journal>.lock",
// held for the life of the object. The kernel drops them when the process dies in any way, so no
// stale lock survives a crash; the lock file keeps the holder's pid so that a refused relay can
// name it. The lock on the journal file is the one an operator's rm cannot take away while the
// file is still the journal; held() tells whether both names still stand for the files locked.
#pragma once

#include <filesystem>

namespace quonserver::journal {

class JournalLock {
 public:
  // Creates the journal's folder when missing (mode 0700), creates the journal file (0600, empty)
  // and the lock file (0600) when missing, then locks both without waiting. Throws JournalError
  // "<journal>: in use by another relay (pid N, lock file <journal>.lock)" when another process
  // holds either lock, or naming the file and the system's reason when one cannot be created,
  // opened (a symbolic link is refused) or locked.
  explicit JournalLock(const std::filesystem::path& journal);
  ~JournalLock();
  JournalLock(const JournalLock&) = delete;
  JournalLock& operator=(const JournalLock&) = delete;

  static std::filesystem::path lockFileOf(const std::filesystem::path& journal);

  // Throws JournalLockLost, naming the journal and the file, when the journal's path or the lock
  // file's no longer names the file this object locked (removed, renamed away or replaced, as by
  // removing the state folder): a relay started since may hold the new one.
  void check() const;

 private:
  std::filesystem::path journal_;
  // The journal's own descriptor stays open until the relay ends: SQLite's record locks on the
  // same file would go with the first descriptor of it that the process closes.
  int journalFd_ = -1;
  int lockFd_ = -1;
};

}  // namespace quonserver::journal
