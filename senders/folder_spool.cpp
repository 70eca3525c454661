// Atomic delivery of documents into a spool folder.
#include "senders/folder_spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "senders/unique_fd.h"

namespace quonserver::senders {

namespace {

constexpr int kNumberDigits = 10;
// Temporary files start with a dot and never look like a finished document.
constexpr std::string_view kTemporaryPrefix = ".incoming-";

[[noreturn]] void fail(const std::string& what, int error) {
  throw std::runtime_error(what + ": " + std::strerror(error));
}

// The number a finished document's name starts with, or 0 for any other name.
std::uint64_t numberOf(std::string_view name) {
  if (name.size() <= kNumberDigits || name[kNumberDigits] != '-') return 0;
  std::uint64_t n = 0;
  for (int i = 0; i < kNumberDigits; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(name[i] - '0');
  }
  return n;
}

std::string utcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
  return buf;
}

void writeAll(int fd, std::string_view data, const std::string& file) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write " + file, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Renames without replacing an existing file; false when the target name is taken.
bool renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) fail("cannot rename " + from + " to " + to, errno);
  // File systems without RENAME_NOREPLACE: a hard link fails on an existing name as well.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    fail("cannot link " + from + " to " + to, errno);
  }
  ::unlink(from.c_str());
  return true;
}

}  // namespace

FolderSpool::FolderSpool(std::string folder) : folder_(std::move(folder)) {
  struct stat st {};
  if (::stat(folder_.c_str(), &st) != 0) {
    if (errno != ENOENT) fail("spool folder " + folder_, errno);
    auto parent = std::filesystem::path(folder_).parent_path();
    if (parent.empty()) parent = ".";
    struct stat parentStat {};
    if (::stat(parent.c_str(), &parentStat) != 0 || !S_ISDIR(parentStat.st_mode)) {
      throw std::runtime_error("spool folder " + folder_ + " does not exist and neither does " +
                               parent.string());
    }
    if (::mkdir(folder_.c_str(), 0777) != 0 && errno != EEXIST) {
      fail("cannot create spool folder " + folder_, errno);
    }
  } else if (!S_ISDIR(st.st_mode)) {
    throw std::runtime_error("spool folder " + folder_ + " exists but is not a folder");
  }
  if (::access(folder_.c_str(), W_OK | X_OK) != 0) {
    fail("cannot write into spool folder " + folder_, errno);
  }

  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder_.c_str()), ::closedir);
  if (!dir) fail("cannot list spool folder " + folder_, errno);
  while (const dirent* entry = ::readdir(dir.get())) {
    next_ = std::max(next_, numberOf(entry->d_name) + 1);
  }
}

void FolderSpool::deliver(std::string_view document) {
  std::string temporary = folder_ + "/" + std::string(kTemporaryPrefix) + "XXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) fail("cannot create a temporary file in " + folder_, errno);
  try {
    // Readable by whatever picks the documents up, not only by the relay's user.
    if (::fchmod(fd.get(), 0644) != 0) fail("cannot set the mode of " + temporary, errno);
    writeAll(fd.get(), document, temporary);
    if (::fsync(fd.get()) != 0) fail("cannot sync " + temporary, errno);
    if (fd.close() != 0) fail("cannot close " + temporary, errno);
    while (true) {
      char number[kNumberDigits + 1];
      std::snprintf(number, sizeof number, "%0*llu", kNumberDigits,
                    static_cast<unsigned long long>(next_));
      std::string name = folder_ + "/" + number + "-" + utcStamp() + ".pdf";
      if (renameNoReplace(temporary, name)) break;
      ++next_;  // taken by someone else: the next number still sorts after it
    }
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  ++next_;
  // The rename is durable only once the folder itself is synced.
  UniqueFd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) fail("cannot sync spool folder " + folder_, errno);
}

}  // namespace quonserver::senders
