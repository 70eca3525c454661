// SPDX-License-Identifier: Apache-2.0
// The CONNECT request and the verdict on the proxy's answer.
#include "quonserver/net/proxy_tunnel.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "quonserver/net/user_agent.h"
#include "quonserver/text/outside_text.h"

namespace quonserver::net {

namespace http = boost::beast::http;

TunnelRequest tunnelRequest(std::string_view authority, const ProxyRoute& proxy) {
  // The request target and the Host header both carry the authority as given, over HTTP/1.1.
  TunnelRequest request(http::verb::connect, authority, 11);
  request.set(http::field::host, authority);
  request.set(http::field::user_agent, kUserAgent);
  if (!proxy.authorization.empty())
    request.set(http::field::proxy_authorization, proxy.authorization);
  return request;
}

TunnelResult judgeTunnelAnswer(const http::response<http::empty_body>& answer,
                               std::size_t leftover) {
  // Any status outside 200–299 is a refusal: a 407 becomes refused with status 407, and the reason
  // phrase goes through text::outsideText before it is kept.
  if (answer.result_int() / 100 != 2) {
    return {.step = TunnelResult::Step::refused,
            .status = answer.result_int(),
            .reason = text::outsideText(std::string(answer.reason()))};
  }
  // A 2xx answer with bytes already buffered after it is not taken as open; only then is the
  // default result, Step::open, returned.
  if (leftover != 0) return {.step = TunnelResult::Step::extraBytes};
  return {};
}

}  // namespace quonserver::net
