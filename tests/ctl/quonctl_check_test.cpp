// SPDX-License-Identifier: Apache-2.0
// `quonctl check` against broken configurations: each fault is the line the relay itself ends
// start-up with (the relay is run on the same file to compare), every fault of the file is
// listed, and the check creates nothing: no journal, lock file, folder or log file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace quonserver::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A configuration the relay would start with: plain http to a loopback port needs no CA file.
nlohmann::json goodConfig() {
  return {{"server", "http://127.0.0.1:9"},
          {"refreshToken", "rt-SECRET"},
          {"retryDelayStart", 5},
          {"retryDelayFactor", 2},
          {"retryDelayMax", 60},
          {"port", "spool"},
          {"journal", "state/journal.sqlite"},
          {"logging", {{"version", 1}}}};
}

nlohmann::json fileHandler(const std::string& filename) {
  return {{"version", 1},
          {"handlers", {{"file", {{"class", "logging.FileHandler"}, {"filename", filename}}}}},
          {"root", {{"handlers", {"file"}}}}};
}

ProcessOptions inFolder(const TempDir& cwd, EnvironmentChanges env = {}) {
  env.emplace("QUONSERVER_PATH", std::nullopt);
  env.emplace("COLUMNS", std::nullopt);
  return {cwd.path().string(), env};
}

// Every path under `root`, to prove that a check left the folder as it found it.
std::set<std::string> listing(const std::filesystem::path& root) {
  std::set<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    paths.insert(std::filesystem::relative(entry.path(), root).string());
  return paths;
}

std::string lastLine(const std::string& text) {
  std::string trimmed = text;
  if (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

struct BrokenCase {
  std::string name;
  // Prepares the folder (cwd) and the configuration; the file is written as conf.json.
  std::function<void(const TempDir&, nlohmann::json&)> prepare;
  // The check's lines, in start-up's order; the first is the relay's. "@" stands for the
  // folder's absolute path.
  std::vector<std::string> faults;
  EnvironmentChanges env = {};
};

void PrintTo(const BrokenCase& c, std::ostream* os) {
  *os << c.name;
}

std::string inPlace(std::string text, const TempDir& cwd) {
  for (auto at = text.find('@'); at != std::string::npos; at = text.find('@'))
    text.replace(at, 1, cwd.path().string());
  return text;
}

class QuonctlCheck : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(QuonctlCheck, ListsEachFaultAsTheRelayGivesItAndCreatesNothing) {
  const BrokenCase& c = GetParam();
  TempDir cwd;
  nlohmann::json config = goodConfig();
  c.prepare(cwd, config);
  if (!config.is_null()) cwd.write("conf.json", config.dump());
  std::vector<std::string> expected;
  for (const auto& fault : c.faults) expected.push_back(inPlace(fault, cwd));

  const auto before = listing(cwd.path());
  auto check = runProcess(QUONCTL_BIN, {"check", "--config", "conf.json"}, inFolder(cwd, c.env));
  EXPECT_EQ(check.status, 1) << check.out << check.err;
  std::string lines;
  for (const auto& fault : expected) lines += fault + "\n";
  EXPECT_EQ(check.out, lines);
  EXPECT_EQ(check.err, "");
  EXPECT_EQ(listing(cwd.path()), before) << "the check created or removed a file";

  // The relay on the same file, in the same folder, stops on the first of them.
  auto relay = runProcess(QUON_RELAY_BIN, {"--config", "conf.json"}, inFolder(cwd, c.env));
  EXPECT_EQ(relay.status, 1);
  EXPECT_EQ(lastLine(relay.err), "quonserver: " + expected.front()) << relay.err;
  for (const char* secret : {"rt-SECRET"}) EXPECT_THAT(check.out, Not(HasSubstr(secret)));
}

const BrokenCase kBrokenCases[] = {
    {"NoFile",
     [](const TempDir&, nlohmann::json& config) { config = nullptr; },
     {"conf.json: cannot open configuration file: No such file or directory"}},
    {"BadKey",
     [](const TempDir&, nlohmann::json& config) { config["retryDelayStart"] = -1; },
     {"conf.json: key \"retryDelayStart\" must be a number of seconds from 0.1 to 86400"}},
    {"MissingPort",
     [](const TempDir&, nlohmann::json& config) { config.erase("port"); },
     {"conf.json: missing key \"port\""}},
    {"LoggingVersion",
     [](const TempDir&, nlohmann::json& config) { config["logging"]["version"] = 2; },
     {"Unsupported version: 2"}},
    {"LogFileInAMissingFolder",
     [](const TempDir&, nlohmann::json& config) {
       config["logging"] = fileHandler("no-such-folder/relay.log");
     },
     {"Unable to configure handler u'file': [Errno 2] No such file or directory: "
      "u'@/no-such-folder/relay.log'"}},
    {"LogFileIsAFolder",
     [](const TempDir& cwd, nlohmann::json& config) {
       std::filesystem::create_directory(cwd.path() / "logs");
       config["logging"] = fileHandler("logs");
     },
     {"Unable to configure handler u'file': [Errno 21] Is a directory: u'@/logs'"}},
    {"JournalUnderAFile",
     [](const TempDir& cwd, nlohmann::json& config) {
       cwd.write("state", "a file where the folder should be");
       config["journal"] = "state/journal.sqlite";
     },
     {"state/journal.sqlite: cannot create the folder state: Not a directory"}},
    {"JournalIsAFolder",
     [](const TempDir& cwd, nlohmann::json& config) {
       std::filesystem::create_directory(cwd.path() / "journal.sqlite");
       config["journal"] = "journal.sqlite";
     },
     {"journal.sqlite: cannot open the delivery journal: Is a directory"}},
    {"JournalIsASymbolicLink",
     [](const TempDir& cwd, nlohmann::json& config) {
       std::filesystem::create_symlink(cwd.path() / "elsewhere.sqlite",
                                       cwd.path() / "journal.sqlite");
       config["journal"] = "journal.sqlite";
     },
     {"journal.sqlite: cannot open the delivery journal: it is a symbolic link, which the "
      "relay does not follow"}},
    {"NoCaFile",
     [](const TempDir&, nlohmann::json& config) { config["server"] = "https://127.0.0.1:9/api"; },
     {"https://127.0.0.1:9/api/auth: Could not find a suitable TLS CA certificate bundle, "
      "invalid path: ./conf/cacert.pem"}},
    {"PluginFolderMissing",
     [](const TempDir&, nlohmann::json&) {},
     {"QUONSERVER_PATH names the folder /no/such/folder, which does not exist "
      "(QUONSERVER_PATH=/no/such/folder)"},
     {{"QUONSERVER_PATH", "/no/such/folder"}}},
    // Every fault is listed; the relay stops on the first.
    {"SeveralFaults",
     [](const TempDir& cwd, nlohmann::json& config) {
       config["logging"]["version"] = 2;
       cwd.write("state", "a file");
       config["server"] = "https://127.0.0.1:9";
     },
     {"Unsupported version: 2",
      "state/journal.sqlite: cannot create the folder state: Not a directory",
      "https://127.0.0.1:9/auth: Could not find a suitable TLS CA certificate bundle, invalid "
      "path: ./conf/cacert.pem"}},
};

INSTANTIATE_TEST_SUITE_P(Broken, QuonctlCheck, ::testing::ValuesIn(kBrokenCases),
                         [](const auto& info) { return info.param.name; });

// A CA file that holds no certificate: the line is OpenSSL's, so it is compared with the relay's.
TEST(QuonctlCheckCa, ACaFileWithoutCertificatesIsTheRelaysFault) {
  TempDir cwd;
  nlohmann::json config = goodConfig();
  config["server"] = "https://127.0.0.1:9";
  cwd.write("conf.json", config.dump());
  cwd.write("conf/cacert.pem", "not a certificate\n");
  auto check = runProcess(QUONCTL_BIN, {"check", "--config", "conf.json"}, inFolder(cwd));
  EXPECT_EQ(check.status, 1);
  EXPECT_THAT(check.out, StartsWith("https://127.0.0.1:9/auth: cannot read the CA certificates "
                                    "in ./conf/cacert.pem: "));
  auto relay = runProcess(QUON_RELAY_BIN, {"--config", "conf.json"}, inFolder(cwd));
  EXPECT_EQ(relay.status, 1);
  EXPECT_EQ("quonserver: " + check.out, lastLine(relay.err) + "\n");
}

// A good file: status 0, the plug-in and the journal named, warnings shown, and still nothing
// created, neither the journal with its folder nor the log file a handler names.
TEST(QuonctlCheckGood, AGoodConfigurationPassesAndCreatesNothing) {
  TempDir cwd;
  std::filesystem::create_directory(cwd.path() / "logs");
  nlohmann::json config = goodConfig();
  config["logging"] = fileHandler("logs/relay.log");
  config["retryDelayFactor"] = 0.5;  // works, but is likely a slip
  cwd.write("conf.json", config.dump());
  const auto before = listing(cwd.path());
  auto check = runProcess(QUONCTL_BIN, {"check", "--config", "conf.json"}, inFolder(cwd));
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_THAT(check.out, HasSubstr("warning: conf.json: key \"retryDelayFactor\" is 0.5, below 1"));
  EXPECT_THAT(check.out, HasSubstr("conf.json: the relay would start with it; Sender plug-in: "));
  EXPECT_THAT(check.out, HasSubstr("(interface version "));
  EXPECT_THAT(check.out, HasSubstr("; delivery journal state/journal.sqlite\n"));
  EXPECT_EQ(listing(cwd.path()), before);
}

}  // namespace
}  // namespace quonserver::testing
