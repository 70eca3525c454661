// SPDX-License-Identifier: Apache-2.0
// `quonctl jobs` and `quonctl release` on a journal held as a running relay holds it (its lock
// taken, the journal open in this process): the held-back jobs listed by the ids the service gave,
// each released by the id as typed, a clear error for an unknown job or one not held back, and
// the relay's lock and files left alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quonserver/journal/delivery_journal.h"
#include "quonserver/journal/journal_lock.h"
#include "quonserver/time/system_time.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace quonserver::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kHref = "https://files.example/doc?sig=SIGNATURE";

class QuonctlJournal : public ::testing::Test {
 protected:
  QuonctlJournal() {
    // Held back: the relay was cut off three times in this hand-over.
    for (const char* id : {"\"job-4\"", "7", "\"7\"", "\"17\""})
      journal->handingOver(id, kHref, "ab12", journal::kCutOffLimit);
    journal->handingOver("\"job-5\"", kHref, "ab12");
    journal->delivered("\"job-5\"");
    journal->handingOver("\"job-6\"", kHref, "ab12", 1);
  }

  ProcessResult quonctl(std::vector<std::string> args) const {
    args.push_back("--journal");
    args.push_back(file.string());
    return runProcess(QUONCTL_BIN, args, {dir.path().string(), {}});
  }
  int cutOffs(const std::string& id) const { return journal->find(id).value().cutOffs; }

  TempDir dir;
  std::filesystem::path file = dir.path() / "state" / "journal.sqlite";
  time::SystemTime time;
  // As a running relay holds them.
  journal::JournalLock lock{file};
  std::unique_ptr<journal::DeliveryJournal> journal =
      std::make_unique<journal::DeliveryJournal>(file, time);
};

TEST_F(QuonctlJournal, ListsTheHeldBackJobsByTheIdsTheServiceGave) {
  auto r = quonctl({"jobs"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> rows;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  ASSERT_EQ(rows.size(), 5u) << r.out;
  EXPECT_THAT(rows[0], ::testing::StartsWith("JOB "));
  std::vector<std::string> ids;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    ids.push_back(rows[i].substr(0, rows[i].find(' ')));
    EXPECT_THAT(rows[i], HasSubstr(" held-back "));
    EXPECT_THAT(rows[i], HasSubstr(" 3 "));
    // The link without its query, which may carry a signature.
    EXPECT_THAT(rows[i], ::testing::EndsWith("https://files.example/doc"));
  }
  // A string that reads as a number is shown with its quotes, so that it can be told apart.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"\"17\"", "\"7\"", "7", "job-4"}));
  EXPECT_THAT(r.out, Not(HasSubstr("SIGNATURE")));

  auto all = quonctl({"jobs", "--all"});
  EXPECT_THAT(all.out, HasSubstr("job-5  delivered "));
  EXPECT_THAT(all.out, HasSubstr("job-6  handing-over  1 "));
}

struct ReleaseCase {
  std::string name;
  std::string typed;
  std::string released;  // the stored id
  std::string shown;
};

void PrintTo(const ReleaseCase& c, std::ostream* os) {
  *os << c.name;
}

class QuonctlRelease : public QuonctlJournal, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(QuonctlRelease, ResetsTheCountOfThatJobAlone) {
  const ReleaseCase& c = GetParam();
  const std::vector<std::string> held = {"\"job-4\"", "7", "\"7\"", "\"17\""};
  auto r = quonctl({"release", c.typed});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Released job " + c.shown + " in " + file.string() +
                       ": the relay's next pass hands its document over again (the device may "
                       "receive it twice)\n");
  for (const auto& id : held) EXPECT_EQ(cutOffs(id), id == c.released ? 0 : 3) << id;
  EXPECT_EQ(journal->heldBack().size(), held.size() - 1);
  // The relay's lock and files are the ones it took.
  EXPECT_NO_THROW(lock.check());
}

INSTANTIATE_TEST_SUITE_P(
    Ids, QuonctlRelease,
    ::testing::Values(ReleaseCase{"StringAsTheLogShowsIt", "job-4", "\"job-4\"", "job-4"},
                      // Digits mean the number when the journal holds it...
                      ReleaseCase{"DigitsMeanTheNumber", "7", "7", "7"},
                      // ...the string with quotes...
                      ReleaseCase{"QuotedDigitsMeanTheString", "\"7\"", "\"7\"", "\"7\""},
                      // ...and the string when no number has them.
                      ReleaseCase{"DigitsOfAStringAlone", "17", "\"17\"", "\"17\""}),
    [](const auto& info) { return info.param.name; });

TEST_F(QuonctlJournal, AnUnknownJobOrOneNotHeldBackIsAnErrorThatChangesNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"job-9", "no job job-9 in the delivery journal"},
      {"\"job-4", "no job \"job-4 in the delivery journal"},
      {"job-5", "job job-5 is not held back (it is delivered)"},
      {"job-6", "job job-6 is not held back (it is handing-over, cut off 1 of 3 times)"},
  };
  for (const auto& [typed, message] : cases) {
    SCOPED_TRACE(typed);
    auto r = quonctl({"release", typed});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quonctl: " + file.string() + ": " + message + "\n");
  }
  EXPECT_EQ(journal->heldBack().size(), 4u);
  EXPECT_EQ(cutOffs("\"job-6\""), 1);
}

// No journal there: an error, and none is made (nor its folder, nor SQLite's files).
TEST(QuonctlNoJournal, IsAnErrorAndNoneIsCreated) {
  TempDir dir;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"jobs", "--journal", "state/journal.sqlite"},
        std::vector<std::string>{"release", "job-4", "--journal", "state/journal.sqlite"}}) {
    auto r = runProcess(QUONCTL_BIN, args, {dir.path().string(), {}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "quonctl: state/journal.sqlite: there is no delivery journal here (the relay makes "
              "it when it starts; --journal or --config names another)\n");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Without --journal the journal is the one the configuration names, as the relay reads it.
TEST(QuonctlJournalLocation, ComesFromTheConfigurationAsTheRelayReadsIt) {
  TempDir dir;
  time::SystemTime time;
  {
    journal::DeliveryJournal journal(dir.path() / "elsewhere.sqlite", time);
    journal.handingOver("\"job-1\"", kHref, "ab12", journal::kCutOffLimit);
  }
  nlohmann::json config = {
      {"server", "http://127.0.0.1:9"}, {"refreshToken", "rt"},       {"retryDelayStart", 5},
      {"retryDelayFactor", 2},          {"retryDelayMax", 60},        {"port", "spool"},
      {"journal", "elsewhere.sqlite"},  {"logging", {{"version", 1}}}};
  dir.write("conf/quonserver.json", config.dump());
  // The relay's default configuration path.
  auto r = runProcess(QUONCTL_BIN, {"jobs"}, {dir.path().string(), {}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("job-1 "));
  // A configuration the relay would refuse names its fault.
  config.erase("port");
  dir.write("broken.json", config.dump());
  r = runProcess(QUONCTL_BIN, {"jobs", "--config", "broken.json"}, {dir.path().string(), {}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "quonctl: broken.json: missing key \"port\" (--journal names the journal without "
            "it)\n");
}

}  // namespace
}  // namespace quonserver::testing
