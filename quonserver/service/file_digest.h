// The SHA-256 of a document while it is written to its file. The first pieces are hashed on
// the writing thread while they are still in the cache; once the file grows past
// kThreadedFrom, a thread of its own reads the rest back from the page cache and hashes it, so
// that on a machine with a spare core hashing overlaps the download instead of adding to it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "quonserver/text/sha256.h"

namespace quonserver::service {

class FileDigest {
 public:
  // From this size on the rest of a file is hashed on a thread.
  static constexpr std::size_t kThreadedFrom = std::size_t{8} << 20;

  // `fd` is the file being written from offset 0; it must stay open while this object lives.
  // Throws std::runtime_error when the hash cannot be set up.
  explicit FileDigest(int fd) : fd_(fd) {}
  // Stops hashing a file that was abandoned.
  ~FileDigest();
  FileDigest(const FileDigest&) = delete;
  FileDigest& operator=(const FileDigest&) = delete;

  // `piece` was just written to the file right after what was written before. Throws
  // std::runtime_error when the hash fails.
  void written(std::string_view piece);
  // All is written: the digest in lower-case hex. Throws std::runtime_error.
  std::string finish();

 private:
  void hashOnThread();
  // Ends the thread once it has hashed all it was given.
  void joinThread(bool abandon);

  const int fd_;
  text::Sha256 hash_;       // the thread's while it runs, the writing thread's before
  std::size_t hashed_ = 0;  // likewise
  std::size_t size_ = 0;    // written so far; the writing thread's
  // Shared with the thread: how much of the file is written.
  std::mutex mutex_;
  std::condition_variable more_;
  std::size_t filled_ = 0;
  bool ended_ = false;
  bool abandoned_ = false;
  std::string failure_;
  std::thread thread_;
};

}  // namespace quonserver::service
