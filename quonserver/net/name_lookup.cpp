// SPDX-License-Identifier: Apache-2.0
// Name lookups on owned threads.
#include "quonserver/net/name_lookup.h"

#include <netdb.h>

#include <boost/asio/ip/tcp.hpp>

#include <cstring>

namespace quonserver::net {

std::vector<std::string> lookUpHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  std::vector<std::string> addresses;
  // When getaddrinfo fails it fills nothing in `found`, so returning here needs no freeaddrinfo; a
  // failed lookup answers the same as a name with no addresses.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return addresses;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    boost::asio::ip::tcp::endpoint endpoint;
    // An entry whose address is longer than an asio endpoint can hold is skipped rather than
    // copied past the endpoint's storage.
    if (a->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    endpoint.resize(a->ai_addrlen);
    // Each result entry gives one string, in getaddrinfo's order, so a name with IPv4 and IPv6
    // addresses yields both.
    addresses.push_back(endpoint.address().to_string());
  }
  ::freeaddrinfo(found);
  return addresses;
}

bool NameLookups::Pending::waitFor(std::chrono::steady_clock::duration limit) const {
  std::unique_lock lock(mutex_);
  return finished_.wait_for(lock, limit, [this] { return done_; });
}

std::vector<std::string> NameLookups::Pending::addresses() const {
  std::lock_guard lock(mutex_);
  return addresses_;
}

NameLookups::NameLookups(HostLookup lookUp) : lookUp_(std::move(lookUp)) {}

NameLookups::~NameLookups() {
  // Blocks until every lookup, including those given up on, has come back from getaddrinfo.
  for (Running& r : running_) r.thread.join();
}

std::shared_ptr<const NameLookups::Pending> NameLookups::start(const std::string& host) {
  // Joining the ended lookups first keeps `running_` from growing with finished threads.
  joinEnded();
  auto pending = std::make_shared<Pending>();
  // The thread holds its own copy of the lookup function and a share of `pending`, so it can
  // outlive both the caller that gave up on it and the result the caller dropped.
  std::thread thread([pending, host, lookUp = lookUp_] {
    std::vector<std::string> addresses;
    try {
      addresses = lookUp(host);
    } catch (const std::exception&) {
      // no addresses
    }
    std::lock_guard lock(pending->mutex_);
    pending->addresses_ = std::move(addresses);
    pending->done_ = true;
    // `done_` is written under the mutex and notify_all wakes every `waitFor`, so no waiter misses
    // the answer.
    pending->finished_.notify_all();
  });
  running_.push_back({pending, std::move(thread)});
  return pending;
}

std::size_t NameLookups::running() {
  joinEnded();
  return running_.size();
}

void NameLookups::joinEnded() {
  std::erase_if(running_, [](Running& r) {
    {
      std::lock_guard lock(r.pending->mutex_);
      if (!r.pending->done_) return false;
    }
    r.thread.join();  // past its last use of `pending`: returns at once
    return true;
  });
}

}  // namespace quonserver::net
