// SPDX-License-Identifier: Apache-2.0
// A value that one thread writes while others read it: every access is a copy under one lock,
// so a reader never sees half of a write.
#pragma once

#include <mutex>
#include <utility>

namespace quonserver {

template <class T>
class Guarded {
 public:
  explicit Guarded(T value) : value_(std::move(value)) {}

  T load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

}  // namespace quonserver
