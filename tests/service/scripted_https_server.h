// SPDX-License-Identifier: Apache-2.0
// A tiny HTTPS server for service-client wire tests: answers each request as a test script
// says (status sequences, stalls, redirects, gzip) and remembers what it received.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quonserver::service::wire {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body = {};
  int connection = 0;  // which accepted connection carried it, from 1

  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
};

struct ScriptedReply {
  int status = 200;
  std::string body = {};
  std::vector<std::pair<std::string, std::string>> headers = {};
  bool gzip = false;        // send the body gzip-compressed with Content-Encoding: gzip
  bool stall = false;       // read the request, never answer
  bool closeAfter = false;  // keep-alive announced, then the connection closed (an idle server)
  // Non-zero: send the headers at once, then the body in 8 pieces this far apart.
  std::chrono::milliseconds trickle{0};
  // Non-zero: wait this long before the headers, and bodyAfter between headers and body.
  std::chrono::milliseconds headersAfter{0};
  std::chrono::milliseconds bodyAfter{0};
  // Set: the body is sent chunked, without a length, piece by piece as this gives them (0, 1,
  // 2, ...) until it gives an empty one; `body` and `gzip` are not used. Nothing holds the whole
  // body, so a reply may be far larger than memory allows.
  std::function<std::string(std::size_t piece)> pieces = {};
};

// A CA and a server certificate it signs, the CA written to a private folder.
class TestPki {
 public:
  explicit TestPki(std::vector<std::string> dnsNames = {"localhost"},
                   std::vector<std::string> ipAddresses = {"127.0.0.1"});
  ~TestPki();
  const std::filesystem::path& caFile() const { return caFile_; }
  const std::string& certificatePem() const { return certificatePem_; }
  const std::string& keyPem() const { return keyPem_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path caFile_;
  std::string certificatePem_, keyPem_;
};

class ScriptedHttpsServer {
 public:
  using Script = std::function<ScriptedReply(const ReceivedRequest&)>;
  ScriptedHttpsServer(const TestPki& pki, Script script);
  ~ScriptedHttpsServer();
  ScriptedHttpsServer(const ScriptedHttpsServer&) = delete;
  ScriptedHttpsServer& operator=(const ScriptedHttpsServer&) = delete;

  // "https://127.0.0.1:PORT" and "https://localhost:PORT", no trailing slash.
  std::string url() const;
  std::string localhostUrl() const;
  unsigned short port() const;
  std::vector<ReceivedRequest> received() const;
  int connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback port on which nothing listens.
unsigned short closedPort();

}  // namespace quonserver::service::wire
