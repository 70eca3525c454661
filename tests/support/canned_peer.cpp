// SPDX-License-Identifier: Apache-2.0
// The canned peer: a blocking accept loop on its own thread, ended by shutting the listener.
#include "tests/support/canned_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace quonserver::testing {

CannedPeer::CannedPeer(std::string reply) : reply_(std::move(reply)) {
  // SOCK_CLOEXEC keeps the listener from passing into programs a test runs through exec.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0 from the zeroed address, so the kernel picks one, and getsockname reads it
  // back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Closes only a socket that was opened.
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  // The thread starts last, once listener_ and port_ are set, because serve() uses the listener at
  // once.
  thread_ = std::thread([this] { serve(); });
}

CannedPeer::~CannedPeer() {
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  thread_.join();
}

std::string CannedPeer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string CannedPeer::withCredentials(const std::string& userInfo) const {
  return "http://" + userInfo + "@127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> CannedPeer::heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

void CannedPeer::serve() {
  for (;;) {
    const int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    std::string head;
    char byte = 0;
    // One byte at a time, so the read stops right after the blank line, or when the client closes;
    // any body is never read.
    while (head.find("\r\n\r\n") == std::string::npos && ::read(connection, &byte, 1) == 1)
      head += byte;
    {
      std::lock_guard lock(mutex_);
      heads_.push_back(head);
    }
    (void)!::send(connection, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    ::close(connection);
  }
}

}  // namespace quonserver::testing
