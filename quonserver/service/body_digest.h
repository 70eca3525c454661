// The SHA-256 of a reply body, taken while the body arrives. A large body whose buffer was
// sized to its announced length up front is hashed on a thread of its own, so that on a machine
// with a spare core hashing overlaps the download instead of adding to it; any other body is
// hashed piece by piece on the receiving thread while the bytes are still in the cache.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "quonserver/text/sha256.h"

namespace quonserver::service {

class BodyDigest {
 public:
  // Bodies from this size on, in a buffer that does not move, are hashed on a thread.
  static constexpr std::size_t kThreadedFrom = std::size_t{8} << 20;

  // `body` is still empty; it must outlive this object.
  explicit BodyDigest(const std::string& body) : body_(body) {}
  // Stops hashing a body that was abandoned.
  ~BodyDigest();
  BodyDigest(const BodyDigest&) = delete;
  BodyDigest& operator=(const BodyDigest&) = delete;

  // After every append to the body. Throws std::runtime_error when the hash fails.
  void appended();
  // The whole body is in: its digest in lower-case hex. Throws std::runtime_error.
  std::string finish();

 private:
  void hashOnThread();
  // Ends the thread once it has hashed all it was given; the receiving thread goes on.
  void joinThread(bool abandon);

  const std::string& body_;
  text::Sha256 hash_;       // the thread's while it runs, the receiving thread's otherwise
  std::size_t hashed_ = 0;  // likewise
  bool decided_ = false;
  // Shared with the thread: the part of the buffer at `base_` that is filled.
  const char* base_ = nullptr;
  std::mutex mutex_;
  std::condition_variable more_;
  std::size_t filled_ = 0;
  bool ended_ = false;
  bool abandoned_ = false;
  std::string failure_;
  std::thread thread_;
};

}  // namespace quonserver::service
