// SPDX-License-Identifier: Apache-2.0
// The quonserver-sandbox tool as a newcomer uses it: serve in one process, submit, jobs and
// write-config from others, stop on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace quonserver::sandbox::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quonserver::testing::ChildProcess;
using quonserver::testing::eventually;

struct RunResult {
  int exitCode;
  std::string output;  // stdout, then stderr
};

// Runs the sandbox binary to completion and joins stdout and stderr, so one find() searches both
// streams.
RunResult run(std::vector<std::string> args) {
  auto r = quonserver::testing::runProcess(QUON_SANDBOX_BIN, args);
  return {r.status, r.out + r.err};
}

class CliTest : public ::testing::Test {
 protected:
  // Starts `serve` in the background; its output goes to files in the scratch folder.
  void spawnServer(std::vector<std::string> args) {
    // The binary path is passed as the first argument, ahead of the caller's arguments.
    args.insert(args.begin(), QUON_SANDBOX_BIN);
    // Output goes to files in the scratch folder so the test can read it while the server keeps
    // running.
    server = std::make_unique<ChildProcess>(ChildProcess::Options{
        args, {}, {}, scratch.path() / "serve.out", scratch.path() / "serve.err"});
  }
  // The first line `serve` prints, once it is complete (empty after 10 s without one).
  std::string firstLine() {
    std::string out;
    // eventually() polls until a newline appears or the server has exited. Without a newline, find
    // returns npos and substr then keeps the whole text read.
    eventually([&] {
      out = server->stdoutText();
      return out.find('\n') != std::string::npos || !server->running();
    });
    return out.substr(0, out.find('\n'));
  }

  quonserver::testing::TempDir scratch;
  // Declared after scratch, so it is initialized from an already constructed TempDir.
  fs::path dir = scratch.path();
  std::unique_ptr<ChildProcess> server;  // killed, if still running, when the test ends
};

TEST_F(CliTest, ServeSubmitJobsWriteConfigAndStop) {
  fs::path state = dir / "state";
  auto started = std::chrono::steady_clock::now();
  spawnServer(
      {"--state-dir", state.string(), "serve", "--write-ca", (dir / "conf/cacert.pem").string()});
  // Parsing with exceptions turned off yields a discarded value on bad input, so the assertion
  // below reports the problem instead of throwing.
  json endpoints = json::parse(firstLine(), nullptr, false);
  ASSERT_TRUE(endpoints.is_object()) << "serve printed no endpoints line";
  // Records how long serve took to print its endpoints, as a test property.
  RecordProperty("serve_start_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started)
                                      .count()));
  EXPECT_TRUE(endpoints["serverUrl"].get<std::string>().starts_with("https://127.0.0.1:"));
  // peek() returns EOF for a missing or empty file, so this checks that --write-ca wrote a
  // non-empty CA file.
  EXPECT_EQ(std::ifstream(dir / "conf/cacert.pem").peek() == EOF, false);

  fs::path pdf = dir / "one.pdf";
  std::ofstream(pdf) << "%PDF-1.4 from the command line";
  RunResult submit = run({"--state-dir", state.string(), "submit", pdf.string()});
  ASSERT_EQ(submit.exitCode, 0) << submit.output;
  // "job-1\t" is 6 characters: the first job's id followed by a tab.
  EXPECT_EQ(submit.output.substr(0, 6), "job-1\t");

  RunResult jobs = run({"--state-dir", state.string(), "jobs"});
  ASSERT_EQ(jobs.exitCode, 0) << jobs.output;
  json list = json::parse(jobs.output);
  ASSERT_EQ(list.size(), 1u);
  // "%PDF-1.4 from the command line" is 30 bytes.
  EXPECT_EQ(list[0]["size"], 30);

  RunResult faults =
      run({"--state-dir", state.string(), "faults", "noWelcome=true", "replyDelayMs=20"});
  ASSERT_EQ(faults.exitCode, 0) << faults.output;
  EXPECT_EQ(json::parse(faults.output)["noWelcome"], true);
  // A misspelled switch name makes the command exit with 1 and name the bad key.
  RunResult badFault = run({"--state-dir", state.string(), "faults", "noWelcom=true"});
  EXPECT_EQ(badFault.exitCode, 1);
  EXPECT_NE(badFault.output.find("noWelcom"), std::string::npos) << badFault.output;

  fs::path config = dir / "relay.json";
  RunResult write = run({"--state-dir", state.string(), "write-config", "--out", config.string(),
                         "--spool", (dir / "spool").string()});
  ASSERT_EQ(write.exitCode, 0) << write.output;
  json relay = json::parse(std::ifstream(config));
  EXPECT_EQ(relay["server"], endpoints["serverUrl"]);
  EXPECT_EQ(relay["refreshToken"], "sandbox-refresh-token");
  // The relay config's "port" key holds the spool folder path.
  EXPECT_EQ(relay["port"], (dir / "spool").string());
  EXPECT_EQ(relay["logging"]["version"], 1);
  for (const char* key : {"retryDelayStart", "retryDelayFactor", "retryDelayMax"})
    EXPECT_TRUE(relay[key].is_number()) << key;

  // SIGTERM must end serve with exit code 0 and remove endpoints.json from the state folder.
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(std::chrono::seconds(5)), 0);
  EXPECT_FALSE(fs::exists(state / "endpoints.json"));

  // Without endpoints.json the other subcommands cannot find a server, so they fail and name the
  // file.
  RunResult orphan = run({"--state-dir", state.string(), "jobs"});
  EXPECT_EQ(orphan.exitCode, 1);
  EXPECT_NE(orphan.output.find("endpoints.json"), std::string::npos) << orphan.output;
}

}  // namespace
}  // namespace quonserver::sandbox::testing
