// The journal's lock file: flock for the exclusion, the pid inside for the message.
#include "quonserver/journal/journal_lock.h"

#include <fcntl.h>
#include <sys/file.h>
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

}  // namespace

std::filesystem::path JournalLock::lockFileOf(const std::filesystem::path& journal) {
  std::filesystem::path lock = journal;
  lock += ".lock";
  return lock;
}

JournalLock::JournalLock(const std::filesystem::path& journal) {
  createJournalFolder(journal);
  const std::filesystem::path lockFile = lockFileOf(journal);
  // Not truncated here: the holder's pid must survive a refused opener.
  fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) {
    throw JournalError(journal.string() + ": cannot open the lock file " + lockFile.string() +
                       ": " + std::strerror(errno));
  }
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    std::string pid = error == EWOULDBLOCK ? holderPid(fd_) : std::string();
    ::close(fd_);
    fd_ = -1;
    if (error == EWOULDBLOCK) {
      throw JournalError(journal.string() + ": in use by another relay (pid " +
                         (pid.empty() ? std::string("unknown") : pid) + ", lock file " +
                         lockFile.string() + ")");
    }
    throw JournalError(journal.string() + ": cannot lock " + lockFile.string() + ": " +
                       std::strerror(error));
  }
  const std::string mine = std::to_string(::getpid()) + "\n";
  // The pid is only for the message of a refused relay; failing to write it is not fatal.
  if (::ftruncate(fd_, 0) == 0) {
    [[maybe_unused]] ssize_t written = ::pwrite(fd_, mine.data(), mine.size(), 0);
  }
}

JournalLock::~JournalLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quonserver::journal
