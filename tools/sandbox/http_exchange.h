// SPDX-License-Identifier: Apache-2.0
// One HTTP request as the handlers see it and the reply they decide on, including how the
// connection is to deliver it (normally, never, or cut off half-way).
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace quonserver::sandbox {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query, as received
  std::string authorization;
  std::string contentType;
  std::string body;
};

struct HttpReply {
  // trickleHeaders: the status line, then one more header line every `pace`, never ending the
  // headers; trickleBody: the headers, then one byte of the body every `pace`.
  enum class Delivery { normal, stall, resetHalfway, trickleHeaders, trickleBody };
  unsigned status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string rawHeaderLines;  // sent as they are after the others, each ending in CRLF
  Delivery delivery = Delivery::normal;
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds pace{0};
};

// Splits a request target into its path and query (without '?').
inline std::pair<std::string, std::string> splitTarget(const std::string& target) {
  auto q = target.find('?');
  if (q == std::string::npos) return {target, ""};
  return {target.substr(0, q), target.substr(q + 1)};
}

}  // namespace quonserver::sandbox
