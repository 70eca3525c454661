// SPDX-License-Identifier: Apache-2.0
// The reference sender's crash-test hooks.
#include "plugins/test_hooks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "plugins/unique_fd.h"

namespace quonserver::senders {

TestHooks TestHooks::fromEnvironment() {
  TestHooks hooks;
  // An unset or empty variable leaves the delay at zero.
  if (const char* delay = std::getenv(kTestDelayVariable); delay && *delay) {
    char* end = nullptr;
    // errno is cleared first because strtoll sets it only on failure; `*end` rejects trailing text
    // such as "10ms", and "-5" parses but fails the range check.
    errno = 0;
    long long ms = std::strtoll(delay, &end, 10);
    if (errno != 0 || *end != '\0' || ms < 0 || ms > 600000) {
      throw std::invalid_argument(std::string(kTestDelayVariable) + "=" + delay +
                                  " is not a number of milliseconds from 0 to 600000");
    }
    hooks.delay_ = std::chrono::milliseconds(ms);
  }
  if (const char* ledger = std::getenv(kTestLedgerVariable); ledger && *ledger) {
    hooks.ledger_ = ledger;
  }
  return hooks;
}

void TestHooks::pause() const {
  // The default of zero returns at once without sleeping.
  if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
}

void TestHooks::recordHandOver(std::string_view jobIdJson) const {
  if (ledger_.empty()) return;
  // O_APPEND puts every write at the end even with several senders appending; O_CREAT makes the
  // ledger on first use.
  UniqueFd fd(::open(ledger_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) {
    throw std::runtime_error("cannot open ledger " + ledger_ + ": " + std::strerror(errno));
  }
  // One write, so that readers never see half a line from a live sender.
  std::string line = std::string(jobIdJson) + "\n";
  ssize_t n = ::write(fd.get(), line.data(), line.size());
  // A short write sets no errno, so it is reported as EIO; fsync means a line is on disk before
  // this returns.
  if (n != static_cast<ssize_t>(line.size()) || ::fsync(fd.get()) != 0) {
    throw std::runtime_error("cannot append to ledger " + ledger_ + ": " +
                             std::strerror(n < 0 ? errno : EIO));
  }
}

}  // namespace quonserver::senders
