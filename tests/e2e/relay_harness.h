// SPDX-License-Identifier: Apache-2.0
// A real sandbox and a real relay as child processes, in a temporary folder of their own,
// with the relay's configuration written by the test and the sandbox driven through its
// admin port.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace quonserver::testing {

// The address ("127.0.0.1:41234") the relay writing `logFile` says its health and metrics
// listener is bound to, once it has said so; empty when it does not within 10 s. Configured
// with port 0, the listener takes a port no other program holds.
std::string listenerAddress(const std::filesystem::path& logFile);
// Status and body of one GET; status 0 when nothing answered.
std::pair<long, std::string> httpGet(const std::string& url);

// One admin call; throws on a transport error or a status other than 200.
nlohmann::json adminCall(const std::string& url, const std::string& method,
                         const std::string& body = {});

class RelayHarness {
 public:
  // Starts the sandbox with these extra `serve` arguments.
  explicit RelayHarness(std::vector<std::string> sandboxArgs = {});
  ~RelayHarness();

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& relayDir() const { return relayDir_; }
  const std::filesystem::path& spool() const { return spool_; }
  const nlohmann::json& endpoints() const { return endpoints_; }
  std::filesystem::path logFile() const { return relayDir_ / "relay.log"; }

  // A working configuration: fast reconnects, every record to relay.log.
  nlohmann::json defaultConfig() const;
  void writeConfig(const nlohmann::json& config, const std::string& name = "quonserver.json");
  // The relay's stdout goes to relay.out unless `stdoutFile` names another file.
  ChildProcess& startRelay(std::vector<std::string> args = {}, EnvironmentChanges env = {},
                           std::filesystem::path stdoutFile = {});
  ChildProcess& relay() { return *relay_; }

  nlohmann::json admin(const std::string& method, const std::string& path,
                       const std::string& body = {}) const;
  std::string submit(const std::string& document) const;  // job id
  nlohmann::json job(const std::string& id) const;
  bool done(const std::string& id) const;
  nlohmann::json requests() const;
  std::vector<std::string> requestPaths() const;
  nlohmann::json status() const { return admin("GET", "/status"); }
  std::vector<std::filesystem::path> spooled() const;

 private:
  std::filesystem::path dir_, relayDir_, spool_;
  std::unique_ptr<ChildProcess> sandbox_;
  std::unique_ptr<ChildProcess> relay_;
  nlohmann::json endpoints_;
};

// Fails the test unless the relay subscribes to the job topic within the usual deadline: it is
// up and idle after its first fetch.
void waitSubscribed(RelayHarness& h);
// Fails the test unless the relay asks for the job list within the usual deadline.
void waitForListRequest(RelayHarness& h);

}  // namespace quonserver::testing
