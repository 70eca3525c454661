// SPDX-License-Identifier: Apache-2.0
// Where documents are kept while they download and while the sender has them: a folder of
// the relay's state, so that a document of any size lives in file pages the kernel can
// write out and reclaim instead of in the process's own memory.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace quonserver::service {

// An open file that closes itself.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

class DownloadFolder {
 public:
  // Files are made in `path`, which is not looked at before the first one. `maxDocumentBytes`
  // bounds a document's decoded size (0: no bound).
  explicit DownloadFolder(std::string path, std::size_t maxDocumentBytes = 0)
      : path_(std::move(path)), maxDocumentBytes_(maxDocumentBytes) {}

  // A new, empty file for one download, readable and writable by the owner only. It has no
  // name: it is gone once the last handle (or mapping) goes, however the process ends.
  // Throws DocumentFileError naming the folder.
  FileHandle create() const;
  // Removes what a relay killed between making a file and unlinking it left behind.
  void sweep() const;

  const std::string& path() const { return path_; }
  std::size_t maxDocumentBytes() const { return maxDocumentBytes_; }

  // The prefix of a download file's name while it has one.
  static constexpr const char* kPrefix = ".download-";

 private:
  std::string path_;
  std::size_t maxDocumentBytes_;
};

}  // namespace quonserver::service
