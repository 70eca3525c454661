// The quonserver-sandbox tool as a newcomer uses it: serve in one process, submit, jobs and
// write-config from others, stop on SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

extern char** environ;

namespace quonserver::sandbox::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Child {
  pid_t pid = -1;
  int output = -1;  // stdout and stderr together
};

Child spawn(std::vector<std::string> args) {
  args.insert(args.begin(), QUON_SANDBOX_BIN);
  int pipeFds[2];
  if (pipe(pipeFds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("posix_spawn " + args[0]);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  child.output = pipeFds[0];
  return child;
}

// Reads until a newline, end of output or the deadline.
std::string readLine(int fd, std::chrono::milliseconds within) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + within;
  char c;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return line;
    if (read(fd, &c, 1) != 1 || c == '\n') return line;
    line += c;
  }
}

// Waits for the exit status, up to `within`; -1 if it is still running.
int waitExit(pid_t pid, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    usleep(10000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct RunResult {
  int exitCode;
  std::string output;
};

RunResult run(std::vector<std::string> args) {
  Child child = spawn(std::move(args));
  std::string output, line;
  char buffer[4096];
  ssize_t n;
  while ((n = read(child.output, buffer, sizeof buffer)) > 0)
    output.append(buffer, static_cast<size_t>(n));
  close(child.output);
  return {waitExit(child.pid, std::chrono::seconds(10)), output};
}

class CliTest : public ::testing::Test {
 protected:
  CliTest() {
    std::string pattern = (fs::temp_directory_path() / "quon-sandbox-cli-XXXXXX").string();
    dir = mkdtemp(pattern.data());
  }
  ~CliTest() override {
    if (server.pid > 0) {
      kill(server.pid, SIGKILL);
      waitExit(server.pid, std::chrono::seconds(5));
    }
    if (server.output >= 0) close(server.output);
    fs::remove_all(dir);
  }
  fs::path dir;
  Child server;
};

TEST_F(CliTest, ServeSubmitJobsWriteConfigAndStop) {
  fs::path state = dir / "state";
  auto started = std::chrono::steady_clock::now();
  server = spawn(
      {"--state-dir", state.string(), "serve", "--write-ca", (dir / "conf/cacert.pem").string()});
  json endpoints = json::parse(readLine(server.output, std::chrono::seconds(10)), nullptr, false);
  ASSERT_TRUE(endpoints.is_object()) << "serve printed no endpoints line";
  RecordProperty("serve_start_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started)
                                      .count()));
  EXPECT_TRUE(endpoints["serverUrl"].get<std::string>().starts_with("https://127.0.0.1:"));
  EXPECT_EQ(std::ifstream(dir / "conf/cacert.pem").peek() == EOF, false);

  fs::path pdf = dir / "one.pdf";
  std::ofstream(pdf) << "%PDF-1.4 from the command line";
  RunResult submit = run({"--state-dir", state.string(), "submit", pdf.string()});
  ASSERT_EQ(submit.exitCode, 0) << submit.output;
  EXPECT_EQ(submit.output.substr(0, 6), "job-1\t");

  RunResult jobs = run({"--state-dir", state.string(), "jobs"});
  ASSERT_EQ(jobs.exitCode, 0) << jobs.output;
  json list = json::parse(jobs.output);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["size"], 30);

  RunResult faults =
      run({"--state-dir", state.string(), "faults", "noWelcome=true", "replyDelayMs=20"});
  ASSERT_EQ(faults.exitCode, 0) << faults.output;
  EXPECT_EQ(json::parse(faults.output)["noWelcome"], true);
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
  EXPECT_EQ(relay["port"], (dir / "spool").string());
  EXPECT_EQ(relay["logging"]["version"], 1);
  for (const char* key : {"retryDelayStart", "retryDelayFactor", "retryDelayMax"})
    EXPECT_TRUE(relay[key].is_number()) << key;

  ASSERT_EQ(kill(server.pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(server.pid, std::chrono::seconds(5)), 0);
  server.pid = -1;
  EXPECT_FALSE(fs::exists(state / "endpoints.json"));

  RunResult orphan = run({"--state-dir", state.string(), "jobs"});
  EXPECT_EQ(orphan.exitCode, 1);
  EXPECT_NE(orphan.output.find("endpoints.json"), std::string::npos) << orphan.output;
}

}  // namespace
}  // namespace quonserver::sandbox::testing
