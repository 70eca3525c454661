// SPDX-License-Identifier: Apache-2.0
// Size-based rotation: a record that would bring the file to maxBytes goes to a fresh file.
#include "quonserver/logging/rotating_file_handler.h"

#include <unistd.h>

#include <cstdio>

namespace quonserver::logging {

namespace {
bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}
}  // namespace

RotatingFileHandler::RotatingFileHandler(const std::string& filename, std::string mode,
                                         long long maxBytes, int backupCount,
                                         std::optional<std::string> encoding, bool delay)
    // Rotation needs appending, or the fresh file would be truncated on reopen.
    : FileHandler(filename, maxBytes > 0 ? "a" : std::move(mode), std::move(encoding), delay),
      maxBytes_(maxBytes),
      backupCount_(backupCount) {}

void RotatingFileHandler::doRollover() {
  file_.close();
  if (backupCount_ > 0) {
    for (int i = backupCount_ - 1; i > 0; --i) {
      std::string sfn = baseFilename_ + "." + std::to_string(i);
      std::string dfn = baseFilename_ + "." + std::to_string(i + 1);
      if (exists(sfn)) {
        if (exists(dfn)) std::remove(dfn.c_str());
        std::rename(sfn.c_str(), dfn.c_str());
      }
    }
    std::string dfn = baseFilename_ + ".1";
    if (exists(dfn)) std::remove(dfn.c_str());
    if (exists(baseFilename_)) std::rename(baseFilename_.c_str(), dfn.c_str());
  }
  if (!delay_) file_.open(baseFilename_, mode_);
}

void RotatingFileHandler::emit(const LogRecord& record) {
  std::string line = format(record) + "\n";
  ensureOpen();
  // Bytes, not characters: the file then never exceeds maxBytes unless one record does.
  if (maxBytes_ > 0 && file_.size() + static_cast<long long>(line.size()) >= maxBytes_)
    doRollover();
  writeLine(line);
}

}  // namespace quonserver::logging
