// SPDX-License-Identifier: Apache-2.0
// The least time this machine needs from a byte arriving on a TCP connection to a byte leaving
// it: one thread that reads and writes, or a reader thread that wakes a writer thread, as a relay
// whose push thread hands the event to a worker must. The relay benchmark captures both on the
// wire. Usage: wake_floor one|two PORT   (PORT 0 picks one; the port listened on is printed first)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void fail(const char* step) {
  throw std::system_error(errno, std::generic_category(), step);
}

// One connection from 127.0.0.1:port, with Nagle off so that each byte leaves at once.
Fd acceptOne(int port) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    fail("setsockopt SO_REUSEADDR");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail("bind");
  }
  if (::listen(listener.get(), 1) != 0) fail("listen");
  socklen_t size = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    fail("getsockname");
  }
  std::printf("%d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    fail("setsockopt TCP_NODELAY");
  }
  return connection;
}

// One byte read, or false once the peer has closed.
bool readByte(int fd) {
  char byte;
  for (;;) {
    ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) return true;
    if (n == 0) return false;
    if (errno != EINTR) fail("read");
  }
}

void writeByte(int fd) {
  const char byte = 'r';
  for (;;) {
    ssize_t n = ::write(fd, &byte, 1);
    if (n == 1) return;
    if (n < 0 && errno != EINTR) fail("write");
  }
}

void oneThread(int fd) {
  while (readByte(fd)) writeByte(fd);
}

// The reader only counts and notifies; the writer, woken through the condition variable, answers
// every byte counted since it last ran.
void twoThreads(int fd) {
  std::mutex mutex;
  std::condition_variable wake;
  int pending = 0;
  bool closed = false;
  std::exception_ptr writerError;
  std::thread writer([&] {
    try {
      for (;;) {
        int count;
        {
          std::unique_lock lock(mutex);
          wake.wait(lock, [&] { return pending > 0 || closed; });
          if (pending == 0) return;
          count = pending;
          pending = 0;
        }
        while (count-- > 0) writeByte(fd);
      }
    } catch (...) {
      writerError = std::current_exception();
    }
  });
  std::exception_ptr readerError;
  try {
    while (readByte(fd)) {
      {
        std::lock_guard lock(mutex);
        ++pending;
      }
      wake.notify_one();
    }
  } catch (...) {
    readerError = std::current_exception();
  }
  {
    std::lock_guard lock(mutex);
    closed = true;
  }
  wake.notify_one();
  writer.join();
  if (readerError) std::rethrow_exception(readerError);
  if (writerError) std::rethrow_exception(writerError);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 3 ? argv[1] : "";
  if (mode != "one" && mode != "two") {
    std::fprintf(stderr, "usage: wake_floor one|two PORT\n");
    return 2;
  }
  try {
    const int port = std::stoi(argv[2]);
    if (port < 0 || port > 65535) throw std::out_of_range("port");
    Fd connection = acceptOne(port);
    if (mode == "one") {
      oneThread(connection.get());
    } else {
      twoThreads(connection.get());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wake_floor: %s\n", e.what());
    return 1;
  }
  return 0;
}
