// SPDX-License-Identifier: Apache-2.0
// Stopping the relay: each stop signal, stop() on the reactor thread and requestStop() from
// another thread end WebsocketThread, in a child process, while the server is unreachable and
// the channel keeps retrying; and the exit status requestStop records.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <csignal>
#include <thread>

#include "quonserver/app/relay.h"
#include "quonserver/reactor/shutdown.h"

namespace quonserver {
namespace {

struct Child {
  pid_t pid = -1;
  int fromChild = -1;  // the child writes 'r' once its reactor runs, 'd' once it returned
};

// Reads one byte, waiting at most `limit`; 0 when nothing came.
char readByte(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return 0;
  char c = 0;
  return read(fd, &c, 1) == 1 ? c : 0;
}

// -1 while the child still runs after `limit`; its wait status otherwise.
int waitChild(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

// Runs WebsocketThread against a closed port in a child; `inChild` runs first there.
template <class F>
Child runChannel(const std::string& url, F inChild) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const int out = fds[1];
    // The child leaves through _exit, without destroying it.
    Relay relay;
    relay.settings.push = {.retryDelayStart = std::chrono::seconds(5),
                           .retryDelayFactor = 2,
                           .retryDelayMax = std::chrono::seconds(60)};
    relay.reactor.callFromThread([out] { (void)!write(out, "r", 1); });
    inChild(relay);
    WebsocketThread(relay, url);
    (void)!write(out, "d", 1);
    _exit(relay.exitStatus.load());
  }
  close(fds[1]);
  return {pid, fds[0]};
}

// A loopback port that nothing listens on any more.
std::string closedPortUrl() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  return "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
}

class StopSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(StopSignalTest, EndsWebsocketThreadWithStatusZero) {
  Child child = runChannel(closedPortUrl(), [](Relay&) {});
  ASSERT_GT(child.pid, 0);
  ASSERT_EQ(readByte(child.fromChild, std::chrono::seconds(10)), 'r');
  // An unreachable server does not end the channel: it keeps retrying until stopped.
  EXPECT_EQ(waitChild(child.pid, std::chrono::milliseconds(300)), -1);
  kill(child.pid, GetParam());
  EXPECT_EQ(readByte(child.fromChild, std::chrono::seconds(10)), 'd');
  int status = waitChild(child.pid, std::chrono::seconds(10));
  if (status == -1) kill(child.pid, SIGKILL);
  ASSERT_NE(status, -1) << "still running";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(child.fromChild);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGINT, SIGTERM, SIGABRT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST(StopTest, StopOnTheReactorThreadAndRequestStopFromAnotherThreadEndTheChannel) {
  struct Case {
    const char* name;
    std::function<void(Relay&)> arrange;
    int status;
  };
  const std::vector<Case> cases = {
      {"stop()",
       [](Relay& relay) {
         relay.reactor.callLater(std::chrono::milliseconds(50),
                                 [&relay] { quonserver::stop(relay.reactor); });
       },
       0},
      {"requestStop(3)",
       [](Relay& relay) {
         std::thread([&relay] {
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
           requestStop(relay, 3);
         }).detach();
       },
       3},
  };
  for (const auto& c : cases) {
    Child child = runChannel(closedPortUrl(), c.arrange);
    ASSERT_GT(child.pid, 0) << c.name;
    EXPECT_EQ(readByte(child.fromChild, std::chrono::seconds(10)), 'r') << c.name;
    EXPECT_EQ(readByte(child.fromChild, std::chrono::seconds(10)), 'd') << c.name;
    int status = waitChild(child.pid, std::chrono::seconds(10));
    if (status == -1) kill(child.pid, SIGKILL);
    ASSERT_NE(status, -1) << c.name;
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.name;
    close(child.fromChild);
  }
}

TEST(WebsocketThreadTest, AnAddressTheFactoryRefusesRaisesWithoutRunningTheReactor) {
  Relay relay;
  bool ran = false;
  relay.reactor.callFromThread([&] { ran = true; });
  EXPECT_THROW(WebsocketThread(relay, "http://127.0.0.1:1/"), std::invalid_argument);
  EXPECT_FALSE(ran);
}

TEST(RequestStopTest, FromAnotherThreadKeepsTheFirstNonZeroStatus) {
  Relay relay;
  EXPECT_EQ(relay.exitStatus.load(), 0);
  // Asked before the reactor runs: run() returns as soon as it starts.
  std::thread([&relay] {
    requestStop(relay, 0);
    requestStop(relay, 3);
    requestStop(relay, 5);
  }).join();
  relay.reactor.run();
  EXPECT_FALSE(relay.reactor.running());
  EXPECT_EQ(relay.exitStatus.load(), 3);
}

}  // namespace
}  // namespace quonserver
