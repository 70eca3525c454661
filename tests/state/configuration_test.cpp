// SPDX-License-Identifier: Apache-2.0
// The configuration file as read: a failed load keeps what was loaded before. What reading
// refuses is tested through the executable, the keys in tests/settings.
#include <gtest/gtest.h>

#include "quonserver/state/configuration.h"
#include "tests/support/temp_dir.h"

namespace quonserver {
namespace {

using testing::TempDir;

class ConfigurationTest : public ::testing::Test {
 protected:
  // Loads `text` from a file named x.json and returns its path.
  std::string load(const std::string& text) {
    auto path = dir_.write("x.json", text);
    config.load(path);
    return path;
  }
  TempDir dir_;
  Configuration config;
};

TEST_F(ConfigurationTest, FailedLoadKeepsThePreviousConfiguration) {
  auto good = load(R"({"server": "https://x"})");
  auto bad = dir_.write("bad.json", "{");
  EXPECT_THROW(config.load(bad), ConfigError);
  EXPECT_EQ(config.path(), good);
  EXPECT_EQ(config.json(), nlohmann::json({{"server", "https://x"}}));
}

}  // namespace
}  // namespace quonserver
