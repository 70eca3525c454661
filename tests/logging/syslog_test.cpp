// SPDX-License-Identifier: Apache-2.0
// Syslog records on the wire: UDP on loopback and a Unix datagram socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "quonserver/logging/syslog_handler.h"
#include "quonserver/python27/logging/dict_config.h"
#include "tests/support/logging_fixture.h"

namespace quonserver::logging::testing {
namespace {

using nlohmann::json;

// A bound datagram socket standing in for the syslog daemon.
class Receiver {
 public:
  explicit Receiver(int family) : fd_(::socket(family, SOCK_DGRAM, 0)) {}
  ~Receiver() { ::close(fd_); }
  int bindLoopback() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  void bindPath(const std::string& p) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  // The next datagram, or "" when none comes within the wait.
  std::string receive(int waitMs = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) return "";
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  int fd_;
};

json syslogSection(const json& address, const json& facility) {
  return {{"version", 1},
          {"formatters", {{"f", {{"format", "relay[%(process)d]: %(levelname)s %(message)s"}}}}},
          {"handlers",
           {{"s",
             {{"class", "logging.handlers.SysLogHandler"},
              {"address", address},
              {"facility", facility},
              {"formatter", "f"}}}}},
          {"root", {{"level", "DEBUG"}, {"handlers", {"s"}}}}};
}

TEST_F(LoggingTest, SyslogOverUdpFramesEachRecordWithPriorityAndNul) {
  Receiver daemon(AF_INET);
  int port = daemon.bindLoopback();
  dictConfig(syslogSection({"127.0.0.1", port}, "local0"));
  const std::string pid = std::to_string(::getpid());
  getLogger().info("h\xc3\xa9");
  EXPECT_EQ(daemon.receive(), "<134>relay[" + pid + "]: INFO h\xc3\xa9" + std::string(1, '\0'));
  getLogger().debug("d");
  EXPECT_EQ(daemon.receive(), "<135>relay[" + pid + "]: DEBUG d" + std::string(1, '\0'));
  getLogger().log(15, "odd level");
  EXPECT_EQ(daemon.receive(), "<132>relay[" + pid + "]: Level 15 odd level" + std::string(1, '\0'));
}

TEST_F(LoggingTest, SyslogOverUnixSocketAndFacilityConstants) {
  Receiver daemon(AF_UNIX);
  daemon.bindPath(path("log"));
  dictConfig(syslogSection(path("log"), "ext://logging.handlers.SysLogHandler.LOG_DAEMON"));
  getLogger().critical("down");
  std::string got = daemon.receive();
  EXPECT_EQ(got.substr(0, 4), "<26>");
  EXPECT_EQ(got.substr(got.size() - 5), std::string("down") + '\0');
}

TEST_F(LoggingTest, SyslogBadFacilityNameLosesRecordsButNotStartUp) {
  Receiver daemon(AF_INET);
  int port = daemon.bindLoopback();
  ASSERT_NO_THROW(dictConfig(syslogSection({"127.0.0.1", port}, "LOG_LOCAL0")));
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(getLogger().info("lost"));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("KeyError: u'LOG_LOCAL0'"),
            std::string::npos);
  EXPECT_EQ(daemon.receive(200), "");
}

TEST(SysLogPriority, FacilityTimesEightOrSeverity) {
  EXPECT_EQ(SysLogHandler::encodePriority(16, DEBUG), 135);
  EXPECT_EQ(SysLogHandler::encodePriority(16, ERROR), 131);
  EXPECT_EQ(SysLogHandler::encodePriority(1, INFO), 14);
  EXPECT_EQ(SysLogHandler::encodePriority(1, CRITICAL), 10);
}

}  // namespace
}  // namespace quonserver::logging::testing
