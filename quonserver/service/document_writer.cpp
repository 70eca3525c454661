// SPDX-License-Identifier: Apache-2.0
// Writing and hashing a document's blocks: here at first, then on a thread of its own while
// the caller receives the next block.
#include "quonserver/service/document_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace quonserver::service {

// Abandons any running thread: joinThread(true) makes it stop after the block in its hands and
// skips rethrowing a stored failure.
DocumentWriter::~DocumentWriter() {
  if (thread_.joinable()) joinThread(true);
}

std::string DocumentWriter::writeBlock(const std::string& block, std::size_t offset) {
  const char* data = block.data();
  std::size_t left = block.size();
  while (left > 0) {
    // pwrite writes at an explicit offset and may write less than asked, so the loop advances data
    // and offset by what it wrote until nothing is left.
    const ssize_t written = ::pwrite(fd_, data, left, static_cast<off_t>(offset));
    // A write interrupted by a signal is simply retried.
    if (written < 0 && errno == EINTR) continue;
    if (written < 0)
      return "cannot write the document into " + folder_ + ": " + std::strerror(errno);
    data += written;
    offset += static_cast<std::size_t>(written);
    left -= static_cast<std::size_t>(written);
  }
  // The hash sees a block only once all of it is in the file; blocks come here in the order handed
  // over, since the thread takes queued_ from its front.
  try {
    hash_.update(block);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return {};
}

void DocumentWriter::write(std::string& block) {
  const std::size_t capacity = block.capacity();
  // The block's offset is the total handed over before it: 64 KiB blocks land at 0, 65536, 131072
  // and so on.
  const std::size_t at = handedOver_;
  handedOver_ += block.size();
  if (!thread_.joinable()) {
    if (std::string failure = writeBlock(block, at); !failure.empty()) {
      throw std::runtime_error(failure);
    }
    block.clear();
    // The count includes this block, so with 1 MiB blocks the thread starts after the eighth; if
    // no thread can start, thread_ stays unjoinable and every later block is written here.
    if (handedOver_ >= kThreadedFrom) {
      try {
        thread_ = std::thread(&DocumentWriter::writeOnThread, this);
      } catch (const std::system_error&) {
        // No thread to be had: written here instead.
      }
    }
    return;
  }
  {
    std::unique_lock lock(mutex_);
    // Waits for room in the queue or for a failure; a failure from an earlier block throws here,
    // before this block is queued.
    changed_.wait(lock, [&] { return queued_.size() < kQueued || !failure_.empty(); });
    if (!failure_.empty()) throw std::runtime_error(failure_);
    queued_.push_back({std::move(block), at});
    // The moved-from string is reset, then swapped with a spare buffer if there is one, whose
    // capacity came from an earlier block.
    block = std::string();
    if (!spare_.empty()) {
      block.swap(spare_.back());
      spare_.pop_back();
    }
  }
  changed_.notify_one();
  block.reserve(capacity);
}

std::string DocumentWriter::finish() {
  // Joining without abandoning lets the thread drain every queued block before the digest is read;
  // a failed write throws instead.
  if (thread_.joinable()) joinThread(false);
  return hash_.hexDigest();
}

void DocumentWriter::joinThread(bool abandon) {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    abandoned_ = abandon;
  }
  changed_.notify_one();
  thread_.join();
  if (!failure_.empty() && !abandon) throw std::runtime_error(failure_);
}

void DocumentWriter::writeOnThread() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // With ended_ set but not abandoned_, the thread still writes what is queued and returns only
    // once queued_ is empty.
    changed_.wait(lock, [&] { return !queued_.empty() || ended_; });
    if (abandoned_ || queued_.empty()) return;
    Block block = std::move(queued_.front());
    queued_.pop_front();
    // The lock is released during the write so write() can queue the next block meanwhile.
    lock.unlock();
    std::string failure = writeBlock(block.bytes, block.at);
    lock.lock();
    block.bytes.clear();
    spare_.push_back(std::move(block.bytes));
    // failure_ is replaced after each block, but the thread returns at the first non-empty one, so
    // a failure is never cleared.
    failure_ = std::move(failure);
    changed_.notify_one();
    if (!failure_.empty()) return;
  }
}

}  // namespace quonserver::service
