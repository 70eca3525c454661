// The real relay and its delivery journal: one relay per journal (a second one is refused with
// the holder's pid, and a killed relay leaves no stale lock), and a journal that cannot be
// opened stops start-up before anything is sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "tests/e2e/relay_harness.h"

namespace quonserver::testing {
namespace {

using namespace std::chrono_literals;

const std::string kJournalDocument = "%PDF-1.4\njournal document\n%%EOF\n";

ProcessResult runRelayToEnd(RelayHarness& h) {
  return runProcess(QUON_RELAY_BIN, {}, {h.relayDir().string(), {}});
}

TEST(RelayJournal, ASecondRelayIsRefusedAndAKilledRelayLeavesNoStaleLock) {
  RelayHarness h;
  h.writeConfig(h.defaultConfig());  // no "journal": state/journal.sqlite in the working folder
  ChildProcess& first = h.startRelay();
  waitSubscribed(h);
  EXPECT_TRUE(std::filesystem::exists(h.relayDir() / "state/journal.sqlite"));

  ProcessResult second = runRelayToEnd(h);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "quonserver: state/journal.sqlite: in use by another relay (pid " +
                            std::to_string(first.pid()) +
                            ", lock file state/journal.sqlite.lock)\n");
  // Refused before its first request: the service saw only the first relay's start-up.
  auto paths = h.requestPaths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/auth"), 1);

  first.signal(SIGKILL);
  ASSERT_EQ(first.wait(10s), 128 + SIGKILL);
  h.startRelay();
  waitSubscribed(h);
  std::string id = h.submit(kJournalDocument);
  ASSERT_TRUE(eventually([&] { return h.done(id); })) << readFile(h.logFile());
  auto files = h.spooled();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(readFile(files[0]), kJournalDocument);
}

// Refused before the first request, with one line naming the file (or the key) and the reason.
TEST(RelayJournal, AJournalThatCannotBeUsedStopsStartUpWithOneLine) {
  struct Case {
    nlohmann::json value;
    std::string message;  // after "quonserver: "
  };
  const Case cases[] = {
      {"not-a-journal.sqlite",
       "not-a-journal.sqlite: cannot open the delivery journal: file is not a database"},
      {"conf/quonserver.json/journal.sqlite",
       "conf/quonserver.json/journal.sqlite: cannot create the folder conf/quonserver.json: Not "
       "a directory"},
      {"", "conf/quonserver.json: key \"journal\" must not be empty"},
      {42, "conf/quonserver.json: key \"journal\" must be a string, not a number"},
  };
  RelayHarness h;
  std::ofstream(h.relayDir() / "not-a-journal.sqlite") << std::string(4096, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto config = h.defaultConfig();
    config["journal"] = c.value;
    h.writeConfig(config);
    ProcessResult r = runRelayToEnd(h);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quonserver: " + c.message + "\n");
  }
  EXPECT_TRUE(h.requestPaths().empty());
}

}  // namespace
}  // namespace quonserver::testing
