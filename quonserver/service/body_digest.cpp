// Hashing a reply body as it arrives, on a thread of its own for a large one.
#include "quonserver/service/body_digest.h"

#include <stdexcept>
#include <string_view>
#include <system_error>

namespace quonserver::service {

BodyDigest::~BodyDigest() {
  if (thread_.joinable()) joinThread(true);
}

void BodyDigest::appended() {
  if (!decided_) {
    decided_ = true;
    if (body_.capacity() >= kThreadedFrom) {
      base_ = body_.data();
      try {
        thread_ = std::thread(&BodyDigest::hashOnThread, this);
      } catch (const std::system_error&) {
        base_ = nullptr;  // no thread to be had: hashed here instead
      }
    }
  }
  if (thread_.joinable()) {
    if (body_.data() == base_) {
      {
        std::lock_guard lock(mutex_);
        filled_ = body_.size();
      }
      more_.notify_one();
      return;
    }
    // The body outgrew the length it announced and moved: what the thread was given is
    // hashed, the rest is hashed here.
    joinThread(false);
  }
  hash_.update(std::string_view(body_).substr(hashed_));
  hashed_ = body_.size();
}

std::string BodyDigest::finish() {
  if (thread_.joinable()) joinThread(false);
  hash_.update(std::string_view(body_).substr(hashed_));
  hashed_ = body_.size();
  return hash_.hexDigest();
}

void BodyDigest::joinThread(bool abandon) {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    abandoned_ = abandon;
  }
  more_.notify_one();
  thread_.join();
  if (!failure_.empty() && !abandon) throw std::runtime_error(failure_);
}

void BodyDigest::hashOnThread() {
  for (;;) {
    std::size_t upTo = 0;
    bool ended = false;
    {
      std::unique_lock lock(mutex_);
      more_.wait(lock, [&] { return filled_ > hashed_ || ended_; });
      if (abandoned_) return;
      upTo = filled_;
      ended = ended_;
    }
    try {
      hash_.update(std::string_view(base_ + hashed_, upTo - hashed_));
    } catch (const std::runtime_error& e) {
      failure_ = e.what();
      return;
    }
    hashed_ = upTo;
    if (ended) {
      std::lock_guard lock(mutex_);
      if (filled_ == hashed_) return;
    }
  }
}

}  // namespace quonserver::service
