// SPDX-License-Identifier: Apache-2.0
// The status page's last warnings and errors: only WARNING and above are kept, newest first,
// bounded in number and each bounded and escaped to one line.
#include "quonserver/ops/recent_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quonserver::ops {
namespace {

using ::testing::HasSubstr;

TEST(RecentRecords, KeepsTheLastWarningsAndErrorsNewestFirst) {
  logging::Logger& logger = logging::getLogger("quonserver.recent.test");
  logger.setLevel(logging::DEBUG);
  auto kept = std::make_shared<RecentRecords>(3);
  logger.addHandler(kept);
  logger.info("an INFO record");
  logger.debug("a DEBUG record");
  logger.warning("warning %d", 1);
  logger.error("error %d", 2);
  logger.critical("critical %d", 3);
  logger.error("two\nlines \x1b[31m");
  logger.removeHandler(kept);

  const auto records = kept->recent();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, "ERROR");
  EXPECT_EQ(records[0].message, "two\\nlines \\x1b[31m");
  EXPECT_EQ(records[0].logger, "quonserver.recent.test");
  EXPECT_EQ(records[1].message, "critical 3");
  EXPECT_EQ(records[1].level, "CRITICAL");
  EXPECT_EQ(records[2].message, "error 2");

  auto big = std::make_shared<RecentRecords>();
  logger.addHandler(big);
  logger.warning("%s", std::string(50000, 'x'));
  logger.removeHandler(big);
  ASSERT_EQ(big->recent().size(), 1u);
  EXPECT_LT(big->recent()[0].message.size(), 1100u);
  EXPECT_THAT(big->recent()[0].message, HasSubstr("bytes cut]"));
}

}  // namespace
}  // namespace quonserver::ops
