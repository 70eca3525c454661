// SPDX-License-Identifier: Apache-2.0
// tinyproxy in the foreground with a configuration written here; its port is asked of the
// kernel first, so two tests never share one.
#include "tests/e2e/forward_proxy.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace quonserver::testing {

namespace {

// available() checks this path for execute permission.
constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";

// Binds port 0 on loopback so the kernel picks a free port, reads it back with getsockname, and
// closes the socket so tinyproxy can bind that port; the port is returned in host order.
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port for the proxy");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// A connect succeeds only once tinyproxy listens, which the constructor polls for.
bool acceptsConnections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool up = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return up;
}

}  // namespace

bool ForwardProxy::available() {
  return ::access(kTinyproxy, X_OK) == 0;
}

// port_ is chosen in the initializer list, before the folder is created.
ForwardProxy::ForwardProxy(const std::filesystem::path& folder, std::optional<Credentials> required)
    : logFile_(folder / "tinyproxy.log"), port_(freeLoopbackPort()) {
  std::filesystem::create_directories(folder);
  const auto config = folder / "tinyproxy.conf";
  {
    // The stream closes at the end of this block, so the file is complete before tinyproxy reads
    // it.
    std::ofstream out(config);
    out << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
        << "Allow 127.0.0.1\nDisableViaHeader Yes\nLogLevel Connect\n"
        << "LogFile \"" << logFile_.string() << "\"\n";
    if (required) out << "BasicAuth " << required->user << " " << required->password << "\n";
  }
  // -d keeps tinyproxy in the foreground, so the ChildProcess is the proxy itself and dies with
  // it.
  process_ = std::make_unique<ChildProcess>(
      ChildProcess::Options{{kTinyproxy, "-d", "-c", config.string()},
                            folder,
                            {},
                            folder / "tinyproxy.out",
                            folder / "tinyproxy.err"});
  // Polling stops early if tinyproxy exits, and the second running() check tells that exit apart
  // from a proxy that listens; the error then carries its stderr and log.
  if (!eventually([&] { return acceptsConnections(port_) || !process_->running(); }) ||
      !process_->running())
    throw std::runtime_error("tinyproxy did not start: " + process_->stderrText() + log());
}

std::string ForwardProxy::url(const std::optional<Credentials>& as) const {
  std::string userInfo = as ? as->user + ":" + as->password + "@" : "";
  return "http://" + userInfo + "127.0.0.1:" + std::to_string(port_);
}

std::string ForwardProxy::log() const {
  std::ifstream in(logFile_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> ForwardProxy::requests() const {
  // Captures the rest of each request line, such as "CONNECT host:443 HTTP/1.1"; the whole log is
  // read again on each call.
  static const std::regex request(R"(Request \(file descriptor \d+\): ([^\n]*))");
  std::vector<std::string> out;
  const std::string text = log();
  for (std::sregex_iterator it(text.begin(), text.end(), request), end; it != end; ++it)
    out.push_back((*it)[1]);
  return out;
}

std::vector<std::string> ForwardProxy::connects() const {
  // Captures only the target of CONNECT lines, such as "host:443".
  static const std::regex request(R"(Request \(file descriptor \d+\): CONNECT (\S+) HTTP/1\.1)");
  std::vector<std::string> out;
  const std::string text = log();
  for (std::sregex_iterator it(text.begin(), text.end(), request), end; it != end; ++it)
    out.push_back((*it)[1]);
  return out;
}

}  // namespace quonserver::testing
