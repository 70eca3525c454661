// SPDX-License-Identifier: Apache-2.0
// A ws:// or wss:// address taken apart for connecting: host, port, request target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quonserver::push {

struct WebSocketUrl {
  std::string shown;       // as records show it: no query or user-info
  bool secure = false;     // wss://
  std::string host;        // to resolve and to verify the certificate against (no brackets)
  std::string hostHeader;  // host:port, port always written
  std::uint16_t port = 0;
  std::string target;  // path ("/" when empty) and ?query
};

// Throws std::invalid_argument naming the URL (as records show it) for anything but ws:// or wss://
// with a host, and for a fragment.
WebSocketUrl parseWebSocketUrl(const std::string& url);

}  // namespace quonserver::push
