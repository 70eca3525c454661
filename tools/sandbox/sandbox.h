// SPDX-License-Identifier: Apache-2.0
// The bundled local back-end: an HTTPS REST service, a WAMP v1 broker (ws:// and wss://)
// and a plain-HTTP admin port, run in-process on its own thread. Tests and the
// `quonserver-sandbox` tool both drive it through this class.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quonserver::sandbox {

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct Options {
  // CA and server certificate are generated here on first start and reused later.
  // Empty: a private temporary folder, removed when the Sandbox is destroyed.
  std::filesystem::path stateDir;
  std::string host = "127.0.0.1";
  // 0 = any free port.
  uint16_t httpsPort = 0, wsPort = 0, wssPort = 0, adminPort = 0;
  std::string clientId = "5d0c7a3e-2b19-4f6a-9c81-3e7f40a2b6d5";
  std::string clientSecret = "a8e41f07-6c3d-4b92-8e15-0f9d27c6b3a4";
  std::string refreshToken = "sandbox-refresh-token";
  double expiresIn = 3600;  // "expires_in" of token replies, seconds
  std::string topicPrefix = "http://sandbox.quonserver/jobs#";
  std::string pushToken = "sandbox-push-token";  // "token" of /getQuonToken
  std::string userId = "sandbox-user";           // "id" of /getQuonToken
  bool absoluteHrefs = true;                     // job "href": absolute https URL, or a path
  bool secureWebsocket = false;                  // websocketUrl advertised: ws:// or wss://
  Clock clock;  // token issue/expiry and record times; empty = system clock
};

struct StatusEntry {
  std::string status;
  std::chrono::system_clock::time_point time;
};

struct JobInfo {
  std::string id;
  std::string href;
  std::size_t size = 0;
  std::vector<StatusEntry> history;
};

struct RequestEntry {
  std::string method, path, query;
  bool bearer = false;  // an Authorization: Bearer header was present (valid or not)
  std::chrono::system_clock::time_point time;
  std::string body;
  unsigned status = 0;  // status answered; 0 when the request was never answered
};

// Misbehaviour on demand. All off by default; replace the whole set with setFaults().
struct Faults {
  // REST service
  double unavailableRate = 0;      // fraction (0..1) of resource requests answered 503
  unsigned unauthorizedCount = 0;  // the next N resource requests with a valid token get 401
  double unauthorizedRate = 0;     // fraction of resource requests with a valid token given 401
  unsigned tokenStatus = 0;        // non-zero: POST /auth answers this status
  std::chrono::milliseconds replyDelay{0};  // pause before every REST reply
  bool stall = false;                       // read REST requests, never answer
  bool stallDocuments = false;              // read document requests, never answer them
  bool resetMidDocument = false;            // send half a document, then reset the connection
  bool emptyDocuments = false;              // documents answer 200 with an empty body
  bool invalidJobList = false;              // /quonJobList answers 200 with a body that is not JSON
  // Hostile documents: one header line this often, the headers never ending; one body byte
  // this often; one header line of this many bytes; a gzip body that inflates to this many
  // zero bytes (and whose checksum does not match, so it is never a document).
  std::chrono::milliseconds headerTrickle{0};
  std::chrono::milliseconds bodyTrickle{0};
  unsigned oversizedHeaderBytes = 0;
  unsigned gzipBombBytes = 0;
  // WebSocket / WAMP broker
  std::chrono::milliseconds dropInterval{
      0};                        // non-zero: drop every WebSocket connection this often
  bool refuseWebsocket = false;  // answer the upgrade with 403
  bool omitSubprotocol = false;  // 101 without Sec-WebSocket-Protocol
  bool noWelcome = false;        // never send WELCOME
  bool ignoreCra = false;        // never answer authreq/auth
  bool refuseCra = false;        // authreq answered with anonymous-auth-forbidden
  bool silent = false;           // open connections stop reading and writing (half-open)
  bool malformedEvents = false;  // events go out as text that is not a WAMP message
  bool binaryEvents = false;     // events go out as binary frames
};

struct WampStats {
  std::size_t connections = 0;    // WebSocket handshakes completed since start
  std::size_t sessions = 0;       // connections open now
  std::size_t welcomes = 0;       // WELCOMEs sent
  std::size_t authenticated = 0;  // successful anonymous CRA exchanges
  std::size_t eventsSent = 0;
  std::vector<std::string> subscriptions;  // topics subscribed now, one entry per session
};

class Sandbox {
 public:
  explicit Sandbox(Options options = {});
  ~Sandbox();  // stops
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Generates or loads the certificates, binds all four ports and starts the I/O thread.
  // Throws std::runtime_error naming the file or address at fault.
  void start();
  void stop();  // closes every connection and joins the I/O thread; idempotent

  uint16_t httpsPort() const;
  uint16_t wsPort() const;
  uint16_t wssPort() const;
  uint16_t adminPort() const;
  std::string serverUrl() const;         // "https://127.0.0.1:PORT" (no trailing slash)
  std::string websocketUrl() const;      // the one advertised by /describeSystem
  std::string wsUrl() const;             // "ws://127.0.0.1:PORT"
  std::string wssUrl() const;            // "wss://127.0.0.1:PORT"
  std::string adminUrl() const;          // "http://127.0.0.1:PORT"
  std::string topic() const;             // topicPrefix + pushToken: where job events go
  std::filesystem::path caFile() const;  // PEM of the sandbox CA
  const Options& options() const;

  // Queues a job whose document is `document`; publishes an EVENT on topic(). Returns its id.
  std::string addJob(std::string document);
  std::vector<JobInfo> jobs() const;              // every job ever added, with its status history
  std::vector<RequestEntry> requests() const;     // REST requests, in order of arrival
  std::vector<std::string> accessTokens() const;  // issued and not yet forgotten
  void clearRequests();
  std::size_t publish();  // an EVENT on topic() now; returns the number of subscribers reached

  void setFaults(const Faults& faults);
  Faults faults() const;
  void dropWebsockets();  // every open WebSocket connection, now, without a close frame
  WampStats wampStats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quonserver::sandbox
