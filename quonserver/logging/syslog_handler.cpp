// SPDX-License-Identifier: Apache-2.0
// Syslog over plain sockets rather than syslog(3): Python's framing to any configured address.
#include "quonserver/logging/syslog_handler.h"

#include <netdb.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

#include "quonserver/logging/file_handler.h"
#include "quonserver/python27/python_values.h"

namespace quonserver::logging {

namespace {

// An int facility is used as given; a name is looked up in the fixed table of syslog facility
// names.
int facilityNumber(const SysLogHandler::Facility& facility) {
  if (const int* n = std::get_if<int>(&facility)) return *n;
  // Never destroyed: records may still be sent while the process exits.
  static const auto& names = *new std::map<std::string, int, std::less<>>{
      {"auth", 4},    {"authpriv", 10}, {"cron", 9},    {"daemon", 3},  {"ftp", 11},
      {"kern", 0},    {"lpr", 6},       {"mail", 2},    {"news", 7},    {"security", 4},
      {"syslog", 5},  {"user", 1},      {"uucp", 8},    {"local0", 16}, {"local1", 17},
      {"local2", 18}, {"local3", 19},   {"local4", 20}, {"local5", 21}, {"local6", 22},
      {"local7", 23}};
  const auto& name = std::get<std::string>(facility);
  // The variant holds a string here, because the int case has already returned; an unknown name
  // throws a Python-style KeyError on each record that uses it.
  auto it = names.find(name);
  // Looked up per record, as Python does: a bad name fails every record, not the start-up.
  if (it == names.end()) throw std::runtime_error("KeyError: " + text::reprUnicode(name));
  return it->second;
}

// Maps a logging level to its syslog severity; only the exact standard levels match, so a custom
// level such as 25 falls to the default.
int severity(int level) {
  switch (level) {
    case DEBUG:
      return 7;
    case INFO:
      return 6;
    case WARNING:
      return 4;
    case ERROR:
      return 3;
    case CRITICAL:
      return 2;
    default:
      return 4;  // "Level N" maps to warning
  }
}

// Sets SO_SNDTIMEO to five seconds, so a send that blocks that long fails with an error instead of
// waiting.
void setSendTimeout(int fd) {
  // A stalled syslog daemon must not stall the relay forever.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// The facility goes in the bits above the low three and the severity in the low three: facility 1
// with ERROR gives 1 << 3 | 3 = 11, framed as <11>.
int SysLogHandler::encodePriority(int facility, int level) {
  return (facility << 3) | severity(level);
}

SysLogHandler::SysLogHandler(Address address, Facility facility, int socktype)
    : address_(std::move(address)), facility_(std::move(facility)), socktype_(socktype) {
  // A socket path connects at once through connectUnix, which tries a datagram socket first and a
  // stream socket second.
  if (std::holds_alternative<std::string>(address_)) {
    connectUnix();
    return;
  }
  const auto& inet = std::get<InetAddress>(address_);
  // This is an IPv4 socket of the requested type; for UDP nothing more happens here, because the
  // peer is resolved at the first send.
  fd_ = ::socket(AF_INET, socktype_ | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(osErrorText(errno));
  if (socktype_ == SOCK_STREAM) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string port = std::to_string(inet.port);
    int rc = ::getaddrinfo(inet.host.c_str(), port.c_str(), &hints, &res);
    // The socket is closed before throwing, so a constructor that fails leaves no descriptor open.
    if (rc != 0) {
      closeSocket();
      throw std::runtime_error("[Errno " + std::to_string(rc) + "] " + ::gai_strerror(rc));
    }
    setSendTimeout(fd_);
    int crc = ::connect(fd_, res->ai_addr, res->ai_addrlen);
    // errno is saved before freeaddrinfo runs, so the error reported is the one from connect.
    int err = errno;
    ::freeaddrinfo(res);
    if (crc != 0) {
      closeSocket();
      throw std::runtime_error(osErrorText(err));
    }
  }
}

SysLogHandler::~SysLogHandler() {
  closeSocket();
}

void SysLogHandler::closeSocket() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void SysLogHandler::connectUnix() {
  const auto& path = std::get<std::string>(address_);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // A path as long as sun_path or longer leaves no room for the terminating NUL, so it fails as
  // ENAMETOOLONG.
  if (path.size() >= sizeof sun.sun_path) throw std::runtime_error(osErrorText(ENAMETOOLONG));
  std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
  int err = 0;
  // A datagram socket first, as syslog daemons expect; a stream socket otherwise.
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    // Each attempt first drops the previous descriptor, whether it came from a failed datagram try
    // or from a connection being replaced on reconnect.
    closeSocket();
    fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(osErrorText(errno));
    setSendTimeout(fd_);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0) return;
    err = errno;
  }
  closeSocket();
  // Both socket types failed, and err holds the errno of the stream attempt.
  throw std::runtime_error(osErrorText(err));
}

// Loops because a stream socket may take only part of the buffer; EINTR retries, any other error
// throws, and MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE.
void SysLogHandler::sendAll(const std::string& data) {
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(osErrorText(errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void SysLogHandler::emit(const LogRecord& record) {
  // The frame is <PRI>, then the formatted text, then a NUL byte; the facility is resolved here,
  // so a bad facility name fails only this record.
  std::string msg = "<" +
                    std::to_string(encodePriority(facilityNumber(facility_), record.levelno)) +
                    ">" + format(record) + std::string(1, '\0');
  if (std::holds_alternative<std::string>(address_)) {
    try {
      // fd_ is negative after a reconnect that failed and closed it, so the next record tries to
      // connect again.
      if (fd_ < 0) connectUnix();
      sendAll(msg);
    } catch (const std::runtime_error&) {
      // The daemon may have restarted: one reconnect and one retry.
      connectUnix();
      sendAll(msg);
    }
    return;
  }
  if (socktype_ == SOCK_STREAM) {
    // TCP has no reconnect; without a descriptor the record fails with Python's broken-pipe text.
    if (fd_ < 0) throw std::runtime_error("[Errno 32] Broken pipe");
    sendAll(msg);
    return;
  }
  const auto& inet = std::get<InetAddress>(address_);
  // A port given as text fails each UDP record rather than construction.
  if (!inet.portIsNumber) throw std::runtime_error("TypeError: an integer is required");
  // The host is resolved at the first UDP record and kept in peer_ for later ones; a failed lookup
  // leaves resolved_ false, so the next record tries again.
  if (!resolved_) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    std::string port = std::to_string(inet.port);
    int rc = ::getaddrinfo(inet.host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) throw std::runtime_error(std::string("gaierror: ") + ::gai_strerror(rc));
    std::memcpy(&peer_, res->ai_addr, res->ai_addrlen);
    peerLength_ = static_cast<socklen_t>(res->ai_addrlen);
    ::freeaddrinfo(res);
    resolved_ = true;
  }
  // Each record goes out as a single datagram, with no loop for a partial send.
  if (::sendto(fd_, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&peer_),
               peerLength_) < 0)
    throw std::runtime_error(osErrorText(errno));
}

}  // namespace quonserver::logging
