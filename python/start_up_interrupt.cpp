// SPDX-License-Identifier: Apache-2.0
// The signal handler only writes a byte to a pipe (async-signal-safe) and then hands the signal
// to the handler it replaced; a thread of ours reads the byte and asks the start-up to stop.
#include "python/start_up_interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

namespace quonserver::python {

namespace {

std::atomic<int> signalWriteFd{-1};
// Written before the handler is installed, read only by it.
struct sigaction replaced {};

void onInterrupt(int signum, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  if (const int fd = signalWriteFd.load(); fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(fd, &byte, 1);
  }
  if ((replaced.sa_flags & SA_SIGINFO) != 0) {
    replaced.sa_sigaction(signum, info, context);
  } else if (replaced.sa_handler == SIG_DFL) {
    // The launcher left SIGINT at its default: it ends the process, as in the executable.
    std::signal(signum, SIG_DFL);
    std::raise(signum);
  } else if (replaced.sa_handler != SIG_IGN) {
    replaced.sa_handler(signum);
  }
  errno = savedErrno;
}

void closeBoth(int (&pipe)[2]) {
  for (int& fd : pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace

StartUpInterrupt::StartUpInterrupt(std::stop_source stop) : stop_(std::move(stop)) {
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) return;
  if (::pipe2(signalPipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  if (::pipe2(quitPipe_, O_CLOEXEC) != 0) {
    closeBoth(signalPipe_);
    return;
  }
  replaced = current;
  signalWriteFd = signalPipe_[1];
  struct sigaction ours {};
  ours.sa_sigaction = onInterrupt;
  ours.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&ours.sa_mask);
  if (::sigaction(SIGINT, &ours, nullptr) != 0) {
    signalWriteFd = -1;
    closeBoth(signalPipe_);
    closeBoth(quitPipe_);
    return;
  }
  installed_ = true;
  watcher_ = std::thread([this] { watch(); });
}

StartUpInterrupt::~StartUpInterrupt() {
  if (!installed_) return;
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
      current.sa_sigaction == onInterrupt)
    ::sigaction(SIGINT, &replaced, nullptr);
  signalWriteFd = -1;
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(quitPipe_[1], &byte, 1);
  watcher_.join();
  closeBoth(signalPipe_);
  closeBoth(quitPipe_);
}

void StartUpInterrupt::watch() {
  pollfd fds[2] = {{signalPipe_[0], POLLIN, 0}, {quitPipe_[0], POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      char byte = 0;
      while (::read(signalPipe_[0], &byte, 1) == 1) {
      }
      fired_ = true;
      stop_.request_stop();
    }
    if (fds[1].revents != 0) return;
  }
}

}  // namespace quonserver::python
