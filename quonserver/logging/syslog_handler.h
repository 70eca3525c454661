// SPDX-License-Identifier: Apache-2.0
// logging.handlers.SysLogHandler: "<PRI>message\0" per record to a syslog daemon over UDP,
// TCP or a Unix socket such as /dev/log.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <variant>

#include "quonserver/logging/logger.h"

namespace quonserver::logging {

class SysLogHandler : public Handler {
 public:
  struct InetAddress {
    std::string host;
    int port = 514;
    bool portIsNumber = true;  // a port given as text passes configuration, then every send fails
  };
  using Address = std::variant<InetAddress, std::string>;  // host and port, or a socket path
  using Facility = std::variant<int, std::string>;         // a number or a lower-case name

  // TCP and Unix sockets connect now and throw std::runtime_error ("[Errno 111] ...") on failure.
  explicit SysLogHandler(Address address = InetAddress{"localhost", 514, true},
                         Facility facility = 1, int socktype = SOCK_DGRAM);
  ~SysLogHandler() override;

  // The priority value of a record: facility * 8 | severity of its level name.
  static int encodePriority(int facility, int level);

 protected:
  void emit(const LogRecord& record) override;

 private:
  void connectUnix();
  void closeSocket();
  void sendAll(const std::string& data);

  Address address_;
  Facility facility_;
  int socktype_;
  int fd_ = -1;
  bool resolved_ = false;
  sockaddr_storage peer_{};
  socklen_t peerLength_ = 0;
};

}  // namespace quonserver::logging
