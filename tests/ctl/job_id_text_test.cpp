// SPDX-License-Identifier: Apache-2.0
// Between the ids an operator types and reads and the JSON text the journal keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quonserver/ctl/job_id_text.h"

namespace quonserver::ctl {
namespace {

TEST(JobIdText, TypedIdsMeanTheseStoredTextsInThisOrder) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"job-4", {"\"job-4\""}},
      {"7", {"7", "\"7\""}},
      {"-12", {"-12", "\"-12\""}},
      {"123456789012345678901234567890",
       {"123456789012345678901234567890", "\"123456789012345678901234567890\""}},
      {"\"7\"", {"\"7\""}},
      {"\"job-4\"", {"\"job-4\""}},
      {"1.5", {"\"1.5\"", "1.5"}},
      {"a \"b\"", {"\"a \\\"b\\\"\""}},
      {"\"unbalanced", {"\"\\\"unbalanced\""}},
      {"ünïcode", {"\"ünïcode\""}},
  };
  for (const auto& [typed, stored] : cases)
    EXPECT_EQ(storedJobIdCandidates(typed), stored) << typed;
}

TEST(JobIdText, StoredIdsAreShownAsTheLogShowsThemUnlessThatWouldMislead) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"job-4\"", "job-4"},
      {"7", "7"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"\"7\"", "\"7\""},
      {"\"\"", "\"\""},
      {"\"a b\"", "\"a b\""},
      {"\"\\\"x\\\"\"", "\"\\\"x\\\"\""},
      {"1.5", "1.5"},
  };
  for (const auto& [stored, shown] : cases) {
    EXPECT_EQ(shownJobId(stored), shown) << stored;
    // What is shown is typed back to the same entry first.
    EXPECT_EQ(storedJobIdCandidates(shown).front() == stored, stored != "1.5") << stored;
  }
}

}  // namespace
}  // namespace quonserver::ctl
