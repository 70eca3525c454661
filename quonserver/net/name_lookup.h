// SPDX-License-Identifier: Apache-2.0
// Host names looked up off the requesting thread, on threads this owns and joins. getaddrinfo
// cannot be interrupted, so a lookup given up on (a deadline, a cancel) runs on alone and is
// joined later: once it has ended, at the next lookup, or at the latest in the destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quonserver::net {

// A host name's addresses as text, none when it has none. Blocking.
using HostLookup = std::function<std::vector<std::string>(const std::string& host)>;

// Production: getaddrinfo, for TCP, any family the machine has an address of.
std::vector<std::string> lookUpHost(const std::string& host);

class NameLookups {
 public:
  // One lookup under way: its answer once `done`.
  class Pending {
   public:
    // Waits at most `limit`; true when the answer is in.
    bool waitFor(std::chrono::steady_clock::duration limit) const;
    std::vector<std::string> addresses() const;

   private:
    friend class NameLookups;
    mutable std::mutex mutex_;
    mutable std::condition_variable finished_;
    bool done_ = false;
    std::vector<std::string> addresses_;
  };

  explicit NameLookups(HostLookup lookUp = lookUpHost);
  ~NameLookups();  // joins every lookup still running
  NameLookups(const NameLookups&) = delete;
  NameLookups& operator=(const NameLookups&) = delete;

  // Starts looking `host` up; a lookup that throws answers with no addresses.
  std::shared_ptr<const Pending> start(const std::string& host);

  // Lookups started and not yet joined (those given up on and still running, mostly).
  std::size_t running();

 private:
  struct Running {
    std::shared_ptr<Pending> pending;
    std::thread thread;
  };
  void joinEnded();

  HostLookup lookUp_;
  std::list<Running> running_;
};

}  // namespace quonserver::net
