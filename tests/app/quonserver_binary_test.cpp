// SPDX-License-Identifier: Apache-2.0
// The real executable: help and errors as the parser prints them, and one line with status 1
// for every failure before the relay runs (configuration file, sender module).
#include <gtest/gtest.h>

#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/help_text.h"
#include "tests/support/temp_dir.h"

namespace quonserver::testing {
namespace {

// The environment every run starts from: no width override, no extra plug-in folders.
ProcessOptions baseOptions(const TempDir& cwd) {
  return {cwd.path().string(), {{"COLUMNS", std::nullopt}, {"QUONSERVER_PATH", std::nullopt}}};
}

TEST(QuonserverBinary, HelpIsPrintedExactly) {
  TempDir cwd;
  auto r = runProcess(QUON_BINARY, {"--help"}, baseOptions(cwd));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, helpText("quonserver", "Copyright (c) 2026 the quonserver authors"));
  EXPECT_EQ(r.err, "");
}

TEST(QuonserverBinary, CommandLineErrorsExitWith2) {
  TempDir cwd;
  auto r = runProcess(QUON_BINARY, {"--config", "x", "pos"}, baseOptions(cwd));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "usage: quonserver [-h] [--config CONFIG]\n"
            "quonserver: error: unrecognized arguments: pos\n");
}

struct BrokenConfig {
  std::string name;
  std::optional<std::string> content;  // nullopt: the file does not exist
  std::string message;                 // after "<path>: "
};

TEST(QuonserverBinary, BrokenConfigurationFailsWithOneLineNamingTheFile) {
  const BrokenConfig cases[] = {
      {"missing.json", std::nullopt, "cannot open configuration file: No such file or directory"},
      {"empty.json", " \n", "invalid JSON: the file is empty"},
      {"syntax.json", "{\n  \"server\": \"https://x\",\n}\n",
       "invalid JSON at line 3, column 1: syntax error while parsing object key - unexpected "
       "'}'; expected string literal"},
      {"array.json", "[1, 2]", "the top level must be a JSON object, not an array"},
      {"string.json", "\"conf\"", "the top level must be a JSON object, not a string"},
      {"null.json", "null", "the top level must be a JSON object, not null"},
      // A number too large for a double: the place and the key, never the number itself.
      {"overflow.json", "{\n  \"retryDelayStart\": 1e400,\n  \"port\": 1\n}",
       "key \"retryDelayStart\" holds a number out of range at line 2, column 22"},
      {"deep-overflow.json", "{\"logging\": {\"handlers\": [1, -2e999]}}",
       "key \"logging\" holds a number out of range at line 1, column 30"},
  };
  TempDir cwd;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content) cwd.write(c.name, *c.content);
    auto r = runProcess(QUON_BINARY, {"--config", c.name}, baseOptions(cwd));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quonserver: " + c.name + ": " + c.message + "\n");
  }
}

// Refused right after loading, before any request: one line naming the file and the key, and
// nothing of the file's content (the refresh token here) on either stream.
TEST(QuonserverBinary, UnusableOrUnsafeKeysAreRefusedAtStartUp) {
  const std::string secret = "my-very-secret-refresh-token";
  const nlohmann::json good = {
      {"server", "https://127.0.0.1:9"}, {"refreshToken", secret}, {"retryDelayStart", 5},
      {"retryDelayFactor", 2},           {"retryDelayMax", 60},    {"port", "spool"},
      {"logging", {{"version", 1}}}};
  // Written as text: a JSON value this deep can be neither copied nor dumped without recursion.
  const std::string deep = std::string(20000, '[') + "\"x\"" + std::string(20000, ']');
  struct Case {
    const char* key;
    nlohmann::json value;
    std::string message;
    std::string rawValue = {};  // JSON text put in place of `value`
    bool removed = false;       // the key is left out instead
  };
  const Case cases[] = {
      {"retryDelayStart", -1,
       "key \"retryDelayStart\" must be a number of seconds from 0.1 to 86400"},
      {"retryDelayStart", 1e10,
       "key \"retryDelayStart\" must be a number of seconds from 0.1 to 86400"},
      {"retryDelayStart", "5", "key \"retryDelayStart\" must be a number, not a string"},
      {"retryDelayFactor", nullptr, "key \"retryDelayFactor\" must be a number, not null"},
      {"retryDelayFactor", true, "key \"retryDelayFactor\" must be a number, not a boolean"},
      {"retryDelayMax", 0, "key \"retryDelayMax\" must be a number of seconds from 0.1 to 86400"},
      {"server", "http://service.example.com",
       "key \"server\" must use https:// (plain http:// only to a loopback host)"},
      {"server", "HTTP://user:pw@10.0.0.1:80/api",
       "key \"server\" must use https:// (plain http:// only to a loopback host)"},
      {"server", "http://127.0.0.1@evil.example/",
       "key \"server\" must use https:// (plain http:// only to a loopback host)"},
      {"port", nullptr, "key \"port\" is nested deeper than 512 levels", deep},
      {"logging", nullptr, "key \"logging\" is nested deeper than 512 levels",
       "{\"handlers\": " + deep + "}"},
      {"metricsListen", "no port here",
       "key \"metricsListen\" is not an address to listen on: \"no port here\": expected "
       "host:port"},
      {"pollInterval", 1e-300, "key \"pollInterval\" must be a number of seconds from 1 to 86400"},
      {"stopGraceSeconds", 1e10,
       "key \"stopGraceSeconds\" must be a number of seconds above 0, at most 86400"},
      {"maxDocumentBytes", 0, "key \"maxDocumentBytes\" must be a whole number of bytes above 0"},
      {"retryDelayFactor", nullptr, "missing key \"retryDelayFactor\"", "", true},
      {"port", nullptr, "missing key \"port\"", "", true},
  };
  TempDir cwd;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value.dump().substr(0, 40));
    nlohmann::json config = good;
    config[c.key] = c.rawValue.empty() ? c.value : "@raw@";
    if (c.removed) config.erase(c.key);
    std::string text = config.dump();
    if (!c.rawValue.empty()) text.replace(text.find("\"@raw@\""), 7, c.rawValue);
    cwd.write("conf.json", text);
    auto r = runProcess(QUON_BINARY, {"--config", "conf.json"}, baseOptions(cwd));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quonserver: conf.json: " + c.message + "\n");
  }
}

// A "server" that carries a password or a signed query fails start-up with one line that
// names it as a log may show it, or names only the key when it is no URL at all (found before
// logging is up); with every record written to stderr down to DEBUG, neither the password nor
// the signature appears anywhere.
TEST(QuonserverBinary, BadServerIsNamedWithoutItsPasswordOrQuery) {
  const nlohmann::json logging = {
      {"version", 1},
      {"handlers", {{"all", {{"class", "logging.StreamHandler"}, {"level", "DEBUG"}}}}},
      {"root", {{"handlers", {"all"}}}}};
  struct Case {
    const char* server;
    const char* lastLine;
    bool logged = true;  // failed once logging was up
  };
  const Case cases[] = {
      {"https://user:pw-PASS@[::1",
       "quonserver: conf.json: key \"server\" is not a URL (a bad character or %-escape)\n", false},
      {"https://user:pw-PASS@127.0.0.1:9/x?sig=sg-SIG",
       "quonserver: https://127.0.0.1:9/x: Could not find a suitable TLS CA certificate bundle, "
       "invalid path: ./conf/cacert.pem\n"},
      {"https:user:pw-PASS@127.0.0.1:9",
       "quonserver: conf.json: key \"server\" is not a URL with a host\n", false},
  };
  TempDir cwd;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const nlohmann::json config = {{"server", c.server},          {"refreshToken", "rt-SECRET"},
                                   {"retryDelayStart", 5},        {"retryDelayFactor", 2},
                                   {"retryDelayMax", 60},         {"port", "spool"},
                                   {"journal", "journal.sqlite"}, {"logging", logging}};
    cwd.write("conf.json", config.dump());
    auto r = runProcess(QUON_BINARY, {"--config", "conf.json"}, baseOptions(cwd));
    EXPECT_EQ(r.status, 1);
    ASSERT_GE(r.err.size(), std::strlen(c.lastLine));
    EXPECT_EQ(r.err.substr(r.err.size() - std::strlen(c.lastLine)), c.lastLine) << r.err;
    if (c.logged) {
      EXPECT_NE(r.err.find("Started"), std::string::npos) << "no DEBUG record reached stderr";
    }
    for (const char* secret : {"pw-PASS", "sg-SIG", "rt-SECRET"}) {
      EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " in " << r.err;
      EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << " in " << r.out;
    }
  }
}

TEST(QuonserverBinary, JsonErrorsGiveThePlaceButNeverTheFilesContent) {
  const std::string secret = "my-very-secret-refresh-token";
  struct Case {
    std::string content;
    std::string message;
  };
  const Case cases[] = {
      {"{\"refreshToken\": \"" + secret + "\n\"}",
       "invalid JSON at line 2, column 0: syntax error while parsing value - invalid string: "
       "control character U+000A (LF) must be escaped to \\u000A or \\n"},
      {"{\"refreshToken\": \"" + secret + "\" x}",
       "invalid JSON at line 1, column 49: syntax error while parsing object - invalid literal; "
       "expected '}'"},
      {"{\"refreshToken\": " + secret + "}",
       "invalid JSON at line 1, column 18: syntax error while parsing value - invalid literal"},
  };
  TempDir cwd;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    cwd.write("conf.json", c.content);
    auto r = runProcess(QUON_BINARY, {"--config", "conf.json"}, baseOptions(cwd));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quonserver: conf.json: " + c.message + "\n");
    EXPECT_EQ(r.err.find("my-very"), std::string::npos);
  }
}

TEST(QuonserverBinary, DefaultConfigurationPathIsRelativeToTheWorkingDirectory) {
  TempDir cwd;
  auto r = runProcess(QUON_BINARY, {}, baseOptions(cwd));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "quonserver: conf/quonserver.json: cannot open configuration file: No such file or "
            "directory\n");
}

TEST(QuonserverBinary, ConfigurationFolderIsAReadError) {
  TempDir cwd;
  std::filesystem::create_directory(cwd / "conf.json");
  auto r = runProcess(QUON_BINARY, {"--config=conf.json"}, baseOptions(cwd));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quonserver: conf.json: cannot read configuration file: Is a directory\n");
}

// Only a regular file of at most 1 MiB is read: a device that never ends (/dev/zero), a pipe
// nobody writes to and a larger file are refused at once, by name, without reading them whole;
// a file of exactly 1 MiB is read (and then fails on its keys). Each run has a deadline, so a
// read without end fails the test instead of holding it.
TEST(QuonserverBinary, AConfigurationThatIsNoFileOrTooLargeIsRefusedUnread) {
  TempDir cwd;
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string opening = "{\"pad\": \"", closing = "\"}";
  cwd.write("exact.json",
            opening + std::string(kMiB - opening.size() - closing.size(), ' ') + closing);
  cwd.write("large.json", opening + std::string(kMiB, ' ') + closing);
  ASSERT_EQ(::mkfifo((cwd / "fifo.json").c_str(), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/zero", "the configuration file is not a regular file"},
      {"fifo.json", "the configuration file is not a regular file"},
      {"large.json", "the configuration file is larger than 1048576 bytes"},
      {"exact.json", "missing key \"retryDelayStart\""},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    ChildProcess relay({.argv = {QUON_BINARY, "--config", path},
                        .cwd = cwd.path(),
                        .env = baseOptions(cwd).env,
                        .stdoutFile = cwd / "out",
                        .stderrFile = cwd / "err"});
    EXPECT_EQ(relay.wait(std::chrono::seconds(20)), std::optional<int>(1));
    EXPECT_EQ(relay.stderrText(), "quonserver: " + path + ": " + message + "\n");
  }
}

TEST(QuonserverBinary, UnreadableConfigurationGivesTheSystemsReason) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  TempDir cwd;
  auto file = cwd.write("secret.json", "{}");
  ::chmod(file.c_str(), 0);
  auto r = runProcess(QUON_BINARY, {"--config", "secret.json"}, baseOptions(cwd));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quonserver: secret.json: cannot open configuration file: Permission denied\n");
}

// QUONSERVER_PATH is searched before the built-in folders, so a bad module there is the one
// found: initialisation fails before the command line is even read.
TEST(QuonserverBinary, UnusableSenderModuleFailsWithStatus1) {
  TempDir cwd;
  auto options = baseOptions(cwd);
  const std::string folder = std::string(QUON_FAKE_PLUGIN_DIR) + "/wrong_abi";
  options.env["QUONSERVER_PATH"] = folder;
  auto r = runProcess(QUON_BINARY, {"--help"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quonserver: " + folder +
                       "/quonpush2.so implements sender interface version 4, this relay supports "
                       "versions 1 to 3\n");
}

// A mistyped folder in QUONSERVER_PATH (a unit's drop-in) must not leave the relay on the
// packaged plug-in without a word: it stops, naming the variable and the folder.
TEST(QuonserverBinary, AMissingFolderInTheSearchPathStopsStartUp) {
  TempDir cwd;
  auto options = baseOptions(cwd);
  const std::string typo = cwd.path().string() + "/usr/lib/quonserverr";
  options.env["QUONSERVER_PATH"] = typo;
  auto r = runProcess(QUON_BINARY, {"--help"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quonserver: QUONSERVER_PATH names the folder " + typo +
                       ", which does not exist (QUONSERVER_PATH=" + typo + ")\n");
}

}  // namespace
}  // namespace quonserver::testing
