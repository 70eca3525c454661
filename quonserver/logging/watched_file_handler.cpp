// SPDX-License-Identifier: Apache-2.0
// Checks the path before every record; a different (device, inode) or none means a new file.
#include "quonserver/logging/watched_file_handler.h"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

namespace quonserver::logging {

void WatchedFileHandler::emit(const LogRecord& record) {
  struct stat st {};
  bool present = ::stat(baseFilename_.c_str(), &st) == 0;
  if (!present && errno != ENOENT) throw std::runtime_error(osErrorText(errno, baseFilename_));
  if (file_.isOpen() && (!present || st.st_dev != file_.device() || st.st_ino != file_.inode()))
    file_.open(baseFilename_, mode_);
  FileHandler::emit(record);
}

}  // namespace quonserver::logging
