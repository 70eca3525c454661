// SPDX-License-Identifier: Apache-2.0
// logging.FileHandler and the open log file it writes to, one whole line per write.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "quonserver/logging/logger.h"

namespace quonserver::logging {

// Python's text of an OS error: "[Errno 2] No such file or directory: u'/x/y.log'".
std::string osErrorText(int error, const std::string& filename = "");

// An open file descriptor; closed on destruction.
class LogFile {
 public:
  LogFile() = default;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile() { close(); }

  // Opens path with a Python mode ("a", "w", "r+", ...); throws std::runtime_error with
  // the OS error text on failure.
  void open(const std::string& path, const std::string& mode);
  bool isOpen() const { return fd_ >= 0; }
  void close();
  // Exchanges the open files of the two.
  void swap(LogFile& other) noexcept;
  // Writes all of data in one call where the OS allows; throws on failure.
  void write(std::string_view data);
  // The end-of-file offset.
  off_t size() const;
  dev_t device() const { return dev_; }
  ino_t inode() const { return ino_; }

 private:
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Throws std::runtime_error with Python's message when mode does not start with r, w, a or U.
void checkFileMode(const std::string& mode);

// The errno LogFile::open(path, mode) would fail with, 0 when it would open: found out without
// opening or creating the file, for a check of a configuration that must change nothing.
int logFileOpenError(const std::string& path, const std::string& mode);

class FileHandler : public Handler {
 public:
  // filename is made absolute against the current directory now; without delay the file is
  // opened now, and a failure throws.
  FileHandler(const std::string& filename, std::string mode = "a",
              std::optional<std::string> encoding = std::nullopt, bool delay = false);
  const std::string& baseFilename() const { return baseFilename_; }

 protected:
  void emit(const LogRecord& record) override;
  // The file at baseFilename now, appended to; a delayed file not yet opened stays so.
  bool reopenFile() override;
  // Opens the file if it is not open yet.
  void ensureOpen();
  void writeLine(const std::string& line);

  std::string baseFilename_;
  std::string mode_;
  bool delay_;
  LogFile file_;
};

}  // namespace quonserver::logging
