// SPDX-License-Identifier: Apache-2.0
// The journal's locks: flock on the journal file and on the lock file for the exclusion, the
// pid inside the lock file for the message, and the files' identities for the check.
#include "quonserver/journal/journal_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "quonserver/journal/delivery_journal.h"
#include "quonserver/journal/journal_error.h"

namespace quonserver::journal {

namespace {

// What the holder wrote; empty when it has not written yet or the file holds something else.
std::string holderPid(int fd) {
  char buffer[32] = {};
  ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return {};
  std::string text(buffer, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return {};
  return text;
}

std::string reasonOf(int error) {
  // O_NOFOLLOW's ELOOP says too little about what was refused.
  if (error == ELOOP) return kSymbolicLinkRefused;
  return std::strerror(error);
}

int lockNow(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// Whether `path` still names the file open on `fd`.
bool stillNames(const std::filesystem::path& path, int fd) {
  struct stat held {};
  struct stat now {};
  if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &now) != 0) return false;
  return now.st_dev == held.st_dev && now.st_ino == held.st_ino;
}

}  // namespace

std::filesystem::path JournalLock::lockFileOf(const std::filesystem::path& journal) {
  std::filesystem::path lock = journal;
  lock += ".lock";
  return lock;
}

JournalLock::JournalLock(const std::filesystem::path& journal) : journal_(journal) {
  createJournalFolder(journal);
  const std::filesystem::path lockFile = lockFileOf(journal);
  const std::string name = journal.string();
  // Not truncated here: the holder's pid must survive a refused opener.
  lockFd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd_ < 0) {
    throw JournalError(name + ": cannot open the lock file " + lockFile.string() + ": " +
                       reasonOf(errno));
  }
  struct Release {
    JournalLock& lock;
    bool armed = true;
    ~Release() {
      if (!armed) return;
      if (lock.journalFd_ >= 0) ::close(lock.journalFd_);
      ::close(lock.lockFd_);
    }
  } releaseOnFailure{*this};
  journalFd_ = ::open(journal.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (journalFd_ < 0)
    throw JournalError(name + ": cannot open the delivery journal: " + reasonOf(errno));
  // The journal file's lock first: it is the one that survives the lock file being removed, and
  // a refused relay must not have taken the lock file even for a moment.
  for (const auto& [fd, file] : {std::pair{journalFd_, journal}, std::pair{lockFd_, lockFile}}) {
    const int error = lockNow(fd);
    if (error == EWOULDBLOCK) {
      const std::string pid = holderPid(lockFd_);
      throw JournalError(name + ": in use by another relay (pid " +
                         (pid.empty() ? std::string("unknown") : pid) + ", lock file " +
                         lockFile.string() + ")");
    }
    if (error != 0)
      throw JournalError(name + ": cannot lock " + file.string() + ": " + reasonOf(error));
  }
  releaseOnFailure.armed = false;
  const std::string mine = std::to_string(::getpid()) + "\n";
  // The pid is only for the message of a refused relay; failing to write it is not fatal.
  if (::ftruncate(lockFd_, 0) == 0) {
    [[maybe_unused]] ssize_t written = ::pwrite(lockFd_, mine.data(), mine.size(), 0);
  }
}

JournalLock::~JournalLock() {
  ::close(lockFd_);
  ::close(journalFd_);
}

void JournalLock::check() const {
  const std::string name = journal_.string();
  const char* advice =
      "; stopping, so that no document is handed over by two relays (start the relay again)";
  if (!stillNames(journal_, journalFd_)) {
    throw JournalLockLost(name +
                          ": the delivery journal this relay holds was removed or replaced while "
                          "it ran" +
                          advice);
  }
  const std::filesystem::path lockFile = lockFileOf(journal_);
  if (!stillNames(lockFile, lockFd_)) {
    throw JournalLockLost(name + ": the lock file " + lockFile.string() +
                          " this relay holds was removed or replaced while it ran" + advice);
  }
}

}  // namespace quonserver::journal
