// SPDX-License-Identifier: Apache-2.0
// What /healthz says while jobs are held back: each named as quonctl takes it, with the command
// that releases it, after whatever else makes the relay unhealthy; nothing once none is.
#include "quonserver/ops/held_back_jobs.h"

#include <gtest/gtest.h>

namespace quonserver::ops {
namespace {

TEST(HeldBackJobs, HealthNamesEachJobAndTheCommandThatReleasesIt) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;  // as the journal keeps them
    HealthReport relay;
    HealthReport expected;
  };
  const Case cases[] = {
      {"none", {}, {true, "push via proxy http://p:3128"}, {true, "push via proxy http://p:3128"}},
      {"none, relay down", {}, {false, "push connecting"}, {false, "push connecting"}},
      {"a string id, unquoted",
       {"\"job-4\""},
       {true, "push via proxy http://p:3128"},
       {false, "job job-4 held back; release it with: quonctl release job-4"}},
      {"a number",
       {"7"},
       {true, ""},
       {false, "job 7 held back; release it with: quonctl release 7"}},
      {"an id the shell would split",
       {"\"it's 1\""},
       {true, ""},
       {false, "job 'it'\\''s 1' held back; release it with: quonctl release 'it'\\''s 1'"}},
      {"several, after the relay's own trouble",
       {"\"a\"", "2"},
       {false, "push connecting"},
       {false,
        "push connecting; 2 jobs held back: a, 2; release them with: quonctl release a; quonctl "
        "release 2"}},
      {"more than are named",
       {"1", "2", "3", "4", "5", "6", "7"},
       {true, ""},
       {false,
        "7 jobs held back: 1, 2, 3, 4, 5 and 2 more (quonctl jobs); release them with: quonctl "
        "release 1; quonctl release 2; quonctl release 3; quonctl release 4; quonctl release 5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldBackJobs held;
    held.set(c.ids);
    const HealthReport report = held.fold(c.relay);
    EXPECT_EQ(report.healthy, c.expected.healthy);
    EXPECT_EQ(report.reason, c.expected.reason);
  }
}

TEST(HeldBackJobs, AReleaseClearsTheHealth) {
  HeldBackJobs held;
  held.set({"\"job-4\""});
  EXPECT_FALSE(held.fold({true, ""}).healthy);
  held.set({});
  EXPECT_TRUE(held.fold({true, ""}).healthy);
  EXPECT_EQ(held.describe(), "");
}

}  // namespace
}  // namespace quonserver::ops
