// SPDX-License-Identifier: Apache-2.0
// Download files: made with mkostemp (mode 0600) and unlinked at once, so that nothing but
// the open handle keeps a document on disk.
#include "quonserver/service/download_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "quonserver/service/service_errors.h"

namespace quonserver::service {

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// Self-assignment is skipped: closing fd_ first would close the very descriptor being taken over.
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileHandle DownloadFolder::create() const {
  // mkostemp replaces the six trailing X's in place, so `name` holds the real file name afterwards
  // for unlink; O_CLOEXEC keeps the descriptor out of child processes.
  std::string name = (std::filesystem::path(path_) / (std::string(kPrefix) + "XXXXXX")).string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    throw DocumentFileError(path_ +
                            ": cannot create a file for the document: " + std::strerror(errno));
  }
  FileHandle file(fd);
  // The FileHandle already owns fd, so a failed unlink closes it on the throw; the named file
  // stays on disk until sweep removes it.
  if (::unlink(name.c_str()) != 0) {
    const int error = errno;
    throw DocumentFileError(name + ": cannot unlink the document's file: " + std::strerror(error));
  }
  return file;
}

void DownloadFolder::sweep() const {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The error_code overloads never throw: a folder that cannot be opened or stepped through just
  // ends the loop.
  for (fs::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only regular files whose name starts with kPrefix are removed; rfind at position 0 tests the
    // prefix.
    if (name.rfind(kPrefix, 0) == 0 && it->is_regular_file(ec)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace quonserver::service
