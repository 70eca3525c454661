// SPDX-License-Identifier: Apache-2.0
// WebSocket address parsing on Boost.URL.
#include "quonserver/push/websocket_url.h"

#include <boost/url/parse.hpp>

#include <stdexcept>

#include "quonserver/text/url_text.h"

namespace quonserver::push {

namespace {

[[noreturn]] void refuse(const std::string& url, const std::string& why) {
  // Every refusal is std::invalid_argument, and the URL in its message is passed through
  // text::urlForLog first.
  throw std::invalid_argument("invalid WebSocket URL '" + text::urlForLog(url) + "': " + why);
}

}  // namespace

WebSocketUrl parseWebSocketUrl(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  // A syntax error carries Boost.URL's own error message.
  if (!parsed) refuse(url, parsed.error().message());
  const auto& u = *parsed;
  WebSocketUrl result;
  result.shown = text::urlForLog(url);
  auto scheme = text::lower(std::string(u.scheme()));
  if (scheme == "wss") {
    result.secure = true;
  } else if (scheme != "ws") {
    refuse(url, "the scheme must be ws or wss");
  }
  if (u.has_fragment()) refuse(url, "a fragment is not allowed");
  if (!u.has_authority() || u.encoded_host().empty()) refuse(url, "no host");
  if (u.has_userinfo()) refuse(url, "user information is not supported");
  result.host = text::lower(u.host_address());
  if (u.has_port()) {
    auto port = text::portNumber(u.port());
    if (!port) refuse(url, "port '" + std::string(u.port()) + "' is out of range");
    result.port = *port;
  } else {
    // Without a port, wss defaults to 443 and ws to 80.
    result.port = result.secure ? 443 : 80;
  }
  // This uses the encoded host, which keeps the brackets of an IPv6 literal. host, from
  // host_address, has none; the port is always appended.
  result.hostHeader =
      text::lower(std::string(u.encoded_host())) + ":" + std::to_string(result.port);
  // An empty path becomes "/"; a query is kept after "?", for example target "/a?b=1".
  result.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) result.target += "?" + std::string(u.encoded_query());
  return result;
}

}  // namespace quonserver::push
