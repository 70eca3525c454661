// SPDX-License-Identifier: Apache-2.0
// What a sender says reaches the real relay's log as one bounded record: a line break or a
// terminal escape in its error is shown, not acted on, and a huge error is cut.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/e2e/relay_harness.h"

namespace quonserver::testing {
namespace {

using ::testing::HasSubstr;

// The scripted plug-in fails a document "fail:REASON" with REASON.
ChildProcess& startWithFailingSender(RelayHarness& h) {
  h.writeConfig(h.defaultConfig());
  ChildProcess& relay =
      h.startRelay({}, {{"QUONSERVER_PATH", std::string(QUON_FAKE_PLUGIN_DIR) + "/good"}});
  waitSubscribed(h);
  return relay;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first record of the sender's failure, once it is in the log.
std::string senderFailureRecord(RelayHarness& h) {
  std::string record;
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& line : linesOf(readFile(h.logFile())))
          if (line.starts_with("ERROR root Sender failed on job")) {
            record = line;
            return true;
          }
        return false;
      },
      std::chrono::seconds(30)))
      << readFile(h.logFile()).substr(0, 4000);
  return record;
}

TEST(RelaySenderErrorText, ALineBreakAndAnEscapeForgeNoRecord) {
  RelayHarness h;
  startWithFailingSender(h);
  // Which plug-in the search path gave is on record from the start.
  EXPECT_THAT(readFile(h.logFile()),
              HasSubstr("INFO root Sender plug-in: " + std::string(QUON_FAKE_PLUGIN_DIR) +
                        "/good/quonpush2.so (interface version "));
  h.submit("fail:out of paper\nINFO root Job forged: done\x1b[2J");

  const std::string record = senderFailureRecord(h);
  EXPECT_THAT(record, HasSubstr(": quonpush2 processPdf failed: out of paper\\nINFO root Job "
                                "forged: done\\x1b[2J"));
  for (const auto& line : linesOf(readFile(h.logFile())))
    EXPECT_FALSE(line.starts_with("INFO root Job forged")) << line;
  EXPECT_EQ(readFile(h.logFile()).find('\x1b'), std::string::npos);
}

TEST(RelaySenderErrorText, A50MiBErrorMakesABoundedRecord) {
  RelayHarness h;
  startWithFailingSender(h);
  const std::size_t size = 50u * 1024 * 1024;
  h.submit("fail:" + std::string(size, 'e'));

  const std::string record = senderFailureRecord(h);
  EXPECT_LT(record.size(), 4096u + 200u);
  EXPECT_THAT(record, HasSubstr(" [... " + std::to_string(size - 4096) + " bytes cut]"));
}

}  // namespace
}  // namespace quonserver::testing
