// One relay per journal: an exclusive flock on "<journal>.lock", held for the life of the
// object. The kernel drops it when the process dies in any way, so no stale lock survives a
// crash; the file keeps the holder's pid so that a refused relay can name it.
#pragma once

#include <filesystem>

namespace quonserver::journal {

class JournalLock {
 public:
  // Creates the journal's folder when missing, then takes the lock without waiting. Throws
  // JournalError "<journal>: in use by another relay (pid N, lock file <journal>.lock)" when
  // another process holds it, or naming the lock file and the system's reason when it cannot be
  // created or locked.
  explicit JournalLock(const std::filesystem::path& journal);
  ~JournalLock();
  JournalLock(const JournalLock&) = delete;
  JournalLock& operator=(const JournalLock&) = delete;

  static std::filesystem::path lockFileOf(const std::filesystem::path& journal);

 private:
  int fd_ = -1;
};

}  // namespace quonserver::journal
