// SPDX-License-Identifier: Apache-2.0
// The journal's preflight: what JournalLock would create or open, asked of the file system with
// lstat and access(2) for the effective user instead.
#include "quonserver/journal/journal_preflight.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "quonserver/journal/journal_error.h"
#include "quonserver/journal/journal_lock.h"

namespace quonserver::journal {

namespace {

// 0 when the effective user may do `mode` to `path`, errno otherwise.
int accessError(const std::filesystem::path& path, int mode) {
  return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0 ? 0 : errno;
}

// What open(O_RDWR | O_CREAT | O_NOFOLLOW) of `file` in the existing folder `folder` would fail
// with; 0 when it would succeed.
int openError(const std::filesystem::path& file, const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno != ENOENT) return errno;
    return accessError(folder, W_OK | X_OK);  // created there
  }
  if (S_ISLNK(st.st_mode)) return ELOOP;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  return accessError(file, R_OK | W_OK);
}

std::string reasonOf(int error) {
  return error == ELOOP ? kSymbolicLinkRefused : std::strerror(error);
}

}  // namespace

void checkJournalUsable(const std::filesystem::path& journal) {
  const std::string name = journal.string();
  std::filesystem::path folder = journal.parent_path();
  // The folders createJournalFolder would make, parents first: the first mkdir that would fail
  // is the one named.
  if (!folder.empty()) {
    std::filesystem::path existing = folder, firstMissing;
    struct stat st {};
    while (::stat(existing.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR)
        throw JournalError(name + ": cannot create the folder " + existing.string() + ": " +
                           std::strerror(errno));
      firstMissing = existing;
      existing = existing.parent_path();
      if (existing.empty()) {
        existing = ".";
        if (::stat(existing.c_str(), &st) != 0) st.st_mode = S_IFDIR;
        break;
      }
    }
    // A file where a folder should be: its mkdir finds it there.
    if (!S_ISDIR(st.st_mode))
      throw JournalError(name + ": cannot create the folder " + existing.string() + ": " +
                         std::strerror(ENOTDIR));
    if (!firstMissing.empty()) {
      if (const int error = accessError(existing, W_OK | X_OK))
        throw JournalError(name + ": cannot create the folder " + firstMissing.string() + ": " +
                           std::strerror(error));
      return;  // everything below it is made by the relay, for itself
    }
  }
  const std::filesystem::path where = folder.empty() ? "." : folder;
  const std::filesystem::path lockFile = JournalLock::lockFileOf(journal);
  if (const int error = openError(lockFile, where))
    throw JournalError(name + ": cannot open the lock file " + lockFile.string() + ": " +
                       reasonOf(error));
  if (const int error = openError(journal, where))
    throw JournalError(name + ": cannot open the delivery journal: " + reasonOf(error));
}

}  // namespace quonserver::journal
