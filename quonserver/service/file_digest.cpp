// Hashing a document's file as it is written: here at first, then on a thread of its own that
// reads the file back from the page cache.
#include "quonserver/service/file_digest.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace quonserver::service {

namespace {

// The thread's read size: large enough to make reads cheap, small enough to stay in the cache.
constexpr std::size_t kReadPiece = std::size_t{256} << 10;

}  // namespace

FileDigest::~FileDigest() {
  if (thread_.joinable()) joinThread(true);
}

void FileDigest::written(std::string_view piece) {
  size_ += piece.size();
  if (!thread_.joinable() && size_ >= kThreadedFrom) {
    try {
      thread_ = std::thread(&FileDigest::hashOnThread, this);
    } catch (const std::system_error&) {
      // No thread to be had: hashed here instead.
    }
  }
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      filled_ = size_;
    }
    more_.notify_one();
    return;
  }
  hash_.update(piece);
  hashed_ = size_;
}

std::string FileDigest::finish() {
  if (thread_.joinable()) joinThread(false);
  return hash_.hexDigest();
}

void FileDigest::joinThread(bool abandon) {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    abandoned_ = abandon;
  }
  more_.notify_one();
  thread_.join();
  if (!failure_.empty() && !abandon) throw std::runtime_error(failure_);
}

void FileDigest::hashOnThread() {
  std::vector<char> buffer;
  try {
    buffer.resize(kReadPiece);
  } catch (const std::bad_alloc&) {
    failure_ = "out of memory for hashing the document";
    return;
  }
  for (;;) {
    std::size_t upTo = 0;
    {
      std::unique_lock lock(mutex_);
      more_.wait(lock, [&] { return filled_ > hashed_ || ended_; });
      if (abandoned_) return;
      upTo = filled_;
      if (ended_ && upTo == hashed_) return;
    }
    while (hashed_ < upTo) {
      const std::size_t want = std::min(kReadPiece, upTo - hashed_);
      const ssize_t got = ::pread(fd_, buffer.data(), want, static_cast<off_t>(hashed_));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        failure_ = std::string("cannot read the document back for its digest: ") +
                   (got < 0 ? std::strerror(errno) : "the file is shorter than was written");
        return;
      }
      try {
        hash_.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
      } catch (const std::runtime_error& e) {
        failure_ = e.what();
        return;
      }
      hashed_ += static_cast<std::size_t>(got);
    }
  }
}

}  // namespace quonserver::service
