// SPDX-License-Identifier: Apache-2.0
// TCP delivery with a deadline on every wait, so a dead peer cannot hold the worker forever.
#include "plugins/tcp_delivery.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "plugins/unique_fd.h"

namespace quonserver::senders {

namespace {

// Brackets a host that contains a colon, as an IPv6 literal does, so the port stays separable:
// host "::1" and port 9000 give "[::1]:9000", while "example" and 80 give "example:80".
std::string addressOf(const TcpTarget& t) {
  bool v6 = t.host.find(':') != std::string::npos;
  return (v6 ? "[" + t.host + "]" : t.host) + ":" + std::to_string(t.port);
}

// Waits for `events` on `fd`; false on time-out.
bool waitFor(int fd, short events, std::chrono::milliseconds timeout) {
  // The deadline is fixed once before the loop, so a retry after EINTR polls only for the time
  // that is left and signals cannot stretch the wait past `timeout`.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A passed deadline returns false instead of handing poll a negative time, which poll would
    // take as waiting forever.
    if (left.count() < 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // Any reported event counts, POLLERR or POLLHUP included, so callers still learn the socket's
    // real state themselves: connectTo through SO_ERROR, the send and recv loops from their next
    // call.
    if (n > 0) return true;
    if (n == 0) return false;
    // Only an interrupted poll is retried; any other poll failure leaves as an exception rather
    // than looking like a time-out.
    if (errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
  }
}

// Why a call on `fd` failed with `failed`: a reset the peer sent leaves the socket
// unconnected, and only its pending error still says that it was reset.
std::string reasonFor(int fd, int failed) {
  // The pending error is read only for ENOTCONN; if getsockopt fails or reports nothing, `failed`
  // itself is described.
  int pending = 0;
  socklen_t length = sizeof pending;
  if (failed == ENOTCONN && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 &&
      pending != 0) {
    return std::strerror(pending);
  }
  return std::strerror(failed);
}

// Whole seconds print as seconds, anything else as milliseconds: 30000 gives "30 s", 1500 gives
// "1500 ms".
std::string seconds(std::chrono::milliseconds d) {
  auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Tries the resolved addresses in order and keeps the first that connects; each address gets its
// own full `timeout`, so two silent addresses can take twice the time-out.
UniqueFd connectTo(const TcpTarget& target, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  auto service = std::to_string(target.port);
  if (int rc = ::getaddrinfo(target.host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    throw std::runtime_error("cannot resolve " + target.host + ": " + ::gai_strerror(rc));
  }
  // Owning the list from here frees it on every return and throw below.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);

  // Each failed address overwrites this, so the final message names only the last address's
  // reason.
  std::string lastError = "no address";
  for (auto* a = found; a; a = a->ai_next) {
    // Non-blocking so connect returns at once with EINPROGRESS and the wait can be bounded; on
    // `continue` UniqueFd closes the descriptor.
    UniqueFd fd(
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      lastError = std::strerror(errno);
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
      lastError = std::strerror(errno);
      continue;
    }
    // Writability means only that the attempt finished, successfully or not; SO_ERROR below tells
    // which.
    if (!waitFor(fd.get(), POLLOUT, timeout)) {
      lastError = "no answer within " + seconds(timeout);
      continue;
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error == 0) return fd;
    lastError = std::strerror(error);
  }
  throw std::runtime_error("cannot connect to " + addressOf(target) + ": " + lastError);
}

}  // namespace

void deliverTcp(const TcpTarget& target, std::string_view document,
                std::chrono::milliseconds idleTimeout) {
  const auto where = addressOf(target);
  UniqueFd fd = connectTo(target, idleTimeout);

  size_t sent = 0;
  while (sent < document.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE; a partial send
    // just advances `sent`.
    ssize_t n = ::send(fd.get(), document.data() + sent, document.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      throw std::runtime_error(where + ": sending failed after " + std::to_string(sent) + " of " +
                               std::to_string(document.size()) + " bytes: " + std::strerror(errno));
    }
    // Reached only when the send buffer is full; the time-out bounds each stall, not the whole
    // document, so a slow but steady peer never times out.
    if (!waitFor(fd.get(), POLLOUT, idleTimeout)) {
      throw std::runtime_error(where + ": sending stalled after " + std::to_string(sent) + " of " +
                               std::to_string(document.size()) + " bytes for " +
                               seconds(idleTimeout));
    }
  }
  // Half-closing the write side marks the document's end while the socket can still read, so the
  // peer's close can be awaited below.
  if (::shutdown(fd.get(), SHUT_WR) != 0) {
    throw std::runtime_error(where + ": cannot end the document: " + reasonFor(fd.get(), errno));
  }

  // The peer closes once it has taken the whole document; anything it says meanwhile is ignored.
  char buffer[4096];
  while (true) {
    // Only end of stream returns; a reset shows up as an error and throws.
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n == 0) return;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      throw std::runtime_error(
          where + ": connection failed before the peer closed it: " + std::strerror(errno));
    }
    // The wait restarts after every chunk the peer sends, so only a silent peer times out.
    if (!waitFor(fd.get(), POLLIN, idleTimeout)) {
      throw std::runtime_error(where + ": the peer did not close the connection within " +
                               seconds(idleTimeout) + " after the document was sent");
    }
  }
}

}  // namespace quonserver::senders
