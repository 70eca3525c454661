// SPDX-License-Identifier: Apache-2.0
// Log files written with plain write(2): no user-space buffer to lose at exit, and an
// O_APPEND write of one line is never split by another writer of the same file.
#include "quonserver/logging/file_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "quonserver/python27/python_values.h"

namespace quonserver::logging {

std::string osErrorText(int error, const std::string& filename) {
  std::string out = "[Errno " + std::to_string(error) + "] " + std::strerror(error);
  if (!filename.empty()) out += ": " + text::reprUnicode(filename);
  return out;
}

void checkFileMode(const std::string& mode) {
  if (mode.empty() || std::string_view("rwaU").find(mode[0]) == std::string_view::npos)
    throw std::runtime_error("mode string must begin with one of 'r', 'w', 'a' or 'U', not '" +
                             mode + "'");
}

int logFileOpenError(const std::string& path, const std::string& mode) {
  checkFileMode(mode);
  const bool plus = mode.find('+') != std::string::npos;
  const bool reads = mode[0] == 'r' || mode[0] == 'U';
  const int wanted = plus ? (R_OK | W_OK) : reads ? R_OK : W_OK;
  const auto accessError = [](const std::string& p, int how) {
    return ::faccessat(AT_FDCWD, p.c_str(), how, AT_EACCESS) == 0 ? 0 : errno;
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) && (wanted & W_OK)) return EISDIR;
    return accessError(path, wanted);
  }
  if (errno != ENOENT || reads) return errno;
  // Created in its folder.
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  return accessError(folder, W_OK | X_OK);
}

void LogFile::open(const std::string& path, const std::string& mode) {
  checkFileMode(mode);
  bool plus = mode.find('+') != std::string::npos;
  int flags = O_CLOEXEC;
  if (mode[0] == 'w')
    flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
  else if (mode[0] == 'a')
    flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
  else
    flags |= plus ? O_RDWR : O_RDONLY;
  close();
  // A new log file is the owner's and its group's (a log reader), never everyone's, whatever
  // the umask; a stricter umask narrows it further. A file already there keeps its mode.
  int fd = ::open(path.c_str(), flags, 0640);
  if (fd < 0) throw std::runtime_error(osErrorText(errno, path));
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  fd_ = fd;
}

void LogFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void LogFile::swap(LogFile& other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(dev_, other.dev_);
  std::swap(ino_, other.ino_);
}

void LogFile::write(std::string_view data) {
  if (fd_ < 0) throw std::runtime_error("ValueError: I/O operation on closed file");
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(osErrorText(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

off_t LogFile::size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
  return st.st_size;
}

FileHandler::FileHandler(const std::string& filename, std::string mode,
                         std::optional<std::string> /*encoding*/, bool delay)
    : baseFilename_(std::filesystem::absolute(filename).lexically_normal().string()),
      mode_(std::move(mode)),
      delay_(delay) {
  checkFileMode(mode_);
  if (!delay_) file_.open(baseFilename_, mode_);
}

void FileHandler::ensureOpen() {
  if (!file_.isOpen()) file_.open(baseFilename_, mode_);
}

void FileHandler::writeLine(const std::string& line) {
  ensureOpen();
  file_.write(line);
}

bool FileHandler::reopenFile() {
  if (!file_.isOpen()) return true;
  // Appending: the file may be the one still in place, whose records "w" would wipe out.
  LogFile fresh;
  fresh.open(baseFilename_, "a");
  file_.swap(fresh);
  return true;
}

void FileHandler::emit(const LogRecord& record) {
  writeLine(format(record) + "\n");
}

}  // namespace quonserver::logging
