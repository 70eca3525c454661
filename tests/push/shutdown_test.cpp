// Stopping the push channel: each stop signal, stop() on the reactor thread and
// requestStop() from another thread end WebsocketThread, in a child process, while the
// server is unreachable and the channel keeps retrying.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "quonserver/module_state.h"
#include "quonserver/push/websocket_thread.h"
#include "quonserver/reactor.h"
#include "quonserver/shutdown.h"
#include "tests/support/script_server.h"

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
    reactor.reset();
    reactor.useManualClock(false);
    config = {{"retryDelayFactor", 2}, {"retryDelayMax", 60}, {"retryDelayStart", 5}};
    retryDelay = 10;
    reactor.callFromThread([out] { (void)!write(out, "r", 1); });
    inChild();
    WebsocketThread(url);
    (void)!write(out, "d", 1);
    _exit(exitStatus());
  }
  close(fds[1]);
  return {pid, fds[0]};
}

std::string closedPortUrl() {
  testing::ScriptServer server({});
  return server.url();  // the server, and its port, are gone on return
}

class StopSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(StopSignalTest, EndsWebsocketThreadWithStatusZero) {
  Child child = runChannel(closedPortUrl(), [] {});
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
    std::function<void()> arrange;
    int status;
  };
  const std::vector<Case> cases = {
      {"stop()", [] { reactor.callLater(0.05, [] { quonserver::stop(); }); }, 0},
      {"requestStop(3)",
       [] {
         std::thread([] {
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
           requestStop(3);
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
  reactor.reset();
  bool ran = false;
  reactor.callFromThread([&] { ran = true; });
  EXPECT_THROW(WebsocketThread("http://127.0.0.1:1/"), std::invalid_argument);
  EXPECT_FALSE(ran);
  reactor.reset();
}

}  // namespace
}  // namespace quonserver
