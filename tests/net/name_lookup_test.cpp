// SPDX-License-Identifier: Apache-2.0
// Name lookups on owned threads: a lookup given up on runs on alone, is joined once it has
// ended, and the owner's end joins any still running, so no thread outlives it.
#include "quonserver/net/name_lookup.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quonserver::testing {
namespace {

using namespace std::chrono_literals;

// The threads of this process, from /proc.
std::size_t threadCount() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// A resolver that answers only when told.
struct HeldResolver {
  std::mutex mutex;
  std::condition_variable released;
  bool answer = false;
  net::HostLookup lookUp() {
    return [this](const std::string& host) {
      std::unique_lock lock(mutex);
      released.wait(lock, [this] { return answer; });
      return std::vector<std::string>{host == "broker.test" ? "192.0.2.7" : "192.0.2.8"};
    };
  }
  void release() {
    std::lock_guard lock(mutex);
    answer = true;
    released.notify_all();
  }
};

TEST(NameLookups, AnAbandonedLookupRunsOnAloneAndIsJoinedOnceItHasEnded) {
  const std::size_t before = threadCount();
  std::size_t running = 0;
  HeldResolver resolver;
  {
    net::NameLookups lookups(resolver.lookUp());
    auto abandoned = lookups.start("broker.test");
    EXPECT_FALSE(abandoned->waitFor(10ms));  // the caller gives up here
    EXPECT_EQ(lookups.running(), 1u);
    // Counted from here: a sanitizer's runtime may start a thread of its own with the first.
    running = threadCount();
    EXPECT_GT(running, before);
    resolver.release();
    auto next = lookups.start("other.test");
    EXPECT_TRUE(next->waitFor(10s));
    EXPECT_EQ(next->addresses(), std::vector<std::string>{"192.0.2.8"});
    EXPECT_TRUE(abandoned->waitFor(10s));
    EXPECT_EQ(abandoned->addresses(), std::vector<std::string>{"192.0.2.7"});
    EXPECT_EQ(lookups.running(), 0u);
    EXPECT_EQ(threadCount(), running - 1);
  }
  EXPECT_EQ(threadCount(), running - 1);
}

TEST(NameLookups, TheirOwnerJoinsALookupStillRunningAndAThrowingOneAnswersNothing) {
  std::size_t running = 0;
  HeldResolver resolver;
  std::thread releaser;
  {
    net::NameLookups lookups(resolver.lookUp());
    auto held = lookups.start("broker.test");
    EXPECT_FALSE(held->waitFor(10ms));
    running = threadCount();
    releaser = std::thread([&resolver] {
      std::this_thread::sleep_for(50ms);
      resolver.release();
    });
  }  // waits here for the held lookup
  {
    std::lock_guard lock(resolver.mutex);
    EXPECT_TRUE(resolver.answer) << "the owner ended before its lookup did";
  }
  releaser.join();
  EXPECT_EQ(threadCount(), running - 1);  // the lookup joined; the releaser came after the count

  net::NameLookups throwing([](const std::string&) -> std::vector<std::string> {
    throw std::runtime_error("resolver gone");
  });
  auto failed = throwing.start("broker.test");
  EXPECT_TRUE(failed->waitFor(10s));
  EXPECT_TRUE(failed->addresses().empty());
}

}  // namespace
}  // namespace quonserver::testing
