// SPDX-License-Identifier: Apache-2.0
// One HTTP exchange, as the service client needs it: a request in, a status and body out, or
// the reason no reply came. BeastTransport in production, a fake in unit tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quonserver::service {

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;             // fully prepared: query included, no fragment
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};  // form-encoded for POST
  // Longest wait to connect, longest wait for data, and longest time from sending the request
  // to the end of the reply's headers (the transport may bound the body besides).
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);
  std::string caFile = {};  // trust anchors for https: only these
  // Most bytes the decoded body may have; a larger one fails the request. 0: no limit.
  std::size_t maxBody = 0;
  // When set, the decoded body is hashed with SHA-256 as it arrives, and a body larger than
  // kBodyInMemoryUpTo goes into this file from its start (what an earlier request left in it
  // is cut off) instead of into the response. `bodyFileFolder` names where the file lies, for
  // messages.
  int bodyFile = -1;
  std::string bodyFileFolder = {};
  // Told the body bytes received so far each time more have arrived, on the requesting thread;
  // must not throw. Lets the watchdog tell a slow but moving download from a dead one.
  std::function<void(std::uint64_t received)> onReceived = {};
  // Asked at least once a second while the request is under way, on the requesting thread;
  // true abandons it at once (the response's `cancelled` is then set). Must not throw.
  std::function<bool()> cancelled = {};
};

// A body up to this size for a body file stays in memory: it is buffered there anyway before
// it is written, and a file of its own would cost more than the bytes (writing them, then
// mapping and unmapping the file for the reader).
inline constexpr std::size_t kBodyInMemoryUpTo = std::size_t{1} << 20;

struct HttpResponse {
  int status = 0;
  std::string body = {};     // decoded from any Content-Encoding; empty when in the body file
  std::string error = {};    // non-empty when no reply came; then status and body mean nothing
  std::size_t bodySize = 0;  // with a body file: the bytes written to it (0: all in `body`)
  std::string sha256 = {};   // with a body file: of the body, lower-case hex
  bool cancelled = false;    // the request's `cancelled` said so; error says it too
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual HttpResponse perform(const HttpRequest& request) = 0;
};

}  // namespace quonserver::service
