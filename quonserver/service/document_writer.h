// SPDX-License-Identifier: Apache-2.0
// A document's way into its file: block after block, hashed with SHA-256 on the way. The first
// blocks are written and hashed on the caller's thread; once the file reaches kThreadedFrom, a
// thread of its own writes and hashes each block while the caller receives the next, so that
// on a machine with a spare core the page cache's work and the hash overlap the download
// instead of adding to it. Up to kQueued blocks wait for that thread, so that neither side
// stalls the other whenever the scheduler runs the third (the server, on a 2-core machine)
// in its place: a document holds at most kQueued + 2 blocks in memory.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quonserver/text/sha256.h"

namespace quonserver::service {

class DocumentWriter {
 public:
  // From this size on the rest of a file is written and hashed on a thread.
  static constexpr std::size_t kThreadedFrom = std::size_t{8} << 20;
  // Blocks waiting for the thread before write() waits in turn.
  static constexpr std::size_t kQueued = 4;

  // `fd` is the empty file to write from offset 0, in `folder` (named by errors); it must stay
  // open while this object lives. Throws std::runtime_error when the hash cannot be set up.
  DocumentWriter(int fd, std::string folder) : fd_(fd), folder_(std::move(folder)) {}
  // Abandons a document: the thread stops after the block in its hands.
  ~DocumentWriter();
  DocumentWriter(const DocumentWriter&) = delete;
  DocumentWriter& operator=(const DocumentWriter&) = delete;

  // Appends `block` to the file. `block` comes back empty with at least its capacity (the
  // buffer of a block written before), so the caller fills it again without allocating.
  // Throws std::runtime_error when this block or one before it could not be written or hashed.
  void write(std::string& block);
  // All is written: the digest in lower-case hex once every block is in the file. Throws
  // std::runtime_error as write() does.
  std::string finish();
  // Bytes given to write() so far.
  std::size_t size() const { return handedOver_; }

 private:
  // Writes and hashes `block` at `offset`: empty, or why it could not.
  std::string writeBlock(const std::string& block, std::size_t offset);
  void writeOnThread();
  // Ends the thread once it has written all it was given.
  void joinThread(bool abandon);

  const int fd_;
  const std::string folder_;
  text::Sha256 hash_;           // the thread's while it runs, the caller's before
  std::size_t handedOver_ = 0;  // the caller's: bytes given to write()
  // Shared with the thread under mutex_.
  struct Block {
    std::string bytes;
    std::size_t at;  // offset in the file
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block> queued_;
  std::vector<std::string> spare_;  // emptied buffers of written blocks, to fill again
  bool ended_ = false;
  bool abandoned_ = false;
  std::string failure_;
  std::thread thread_;
};

}  // namespace quonserver::service
