// SPDX-License-Identifier: Apache-2.0
// A plain TCP peer on loopback for wire tests: it answers each connection's first request with
// one canned reply, then closes, and keeps the head of every request it read. A proxy or a
// plain HTTP server to a client; thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quonserver::testing {

class CannedPeer {
 public:
  // Listens on 127.0.0.1, on a port the kernel picks.
  explicit CannedPeer(std::string reply);
  ~CannedPeer();
  CannedPeer(const CannedPeer&) = delete;
  CannedPeer& operator=(const CannedPeer&) = delete;

  std::string url() const;
  // The URL with user information, e.g. "relay:p%40ss".
  std::string withCredentials(const std::string& userInfo) const;
  std::vector<std::string> heads() const;

 private:
  void serve();

  std::string reply_;
  int listener_ = -1;
  unsigned short port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

}  // namespace quonserver::testing
