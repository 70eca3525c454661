// SPDX-License-Identifier: Apache-2.0
// The production transport: HTTP/1.1 over one kept connection (Beast over Asio and OpenSSL),
// TLS verified against the given CA file with host-name checking, redirects and proxies as the
// original client handled them, no cookies kept beyond a request's redirect chain. Credentials
// (an Authorization header, a form body) go over plain http:// only to a loopback host: any
// other such hop, the first or a redirect's, fails the request before a byte is sent.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quonserver/net/name_lookup.h"
#include "quonserver/net/proxy_route.h"
#include "quonserver/service/http_transport.h"
#include "quonserver/service/reply_deadlines.h"
#include "quonserver/time/time_source.h"

namespace quonserver::service {

// A host name's addresses as text, none when it has none. Blocking; it runs on a thread of its
// own, left to finish alone when the request stops waiting for it and joined once it has (at
// the latest when the transport goes). Production: getaddrinfo.
using net::HostLookup;
using net::lookUpHost;

class BeastTransport final : public HttpTransport {
 public:
  // With reuseConnections false every request opens and closes its own connection. The
  // deadlines are kept on `time`'s steady clock, which must outlive this and move on its own:
  // the network is waited for in real time. Proxies come from `environment` at each new
  // connection; names are looked up with `lookUp`.
  explicit BeastTransport(const time::TimeSource& time, bool reuseConnections = true,
                          ReplyDeadlines deadlines = {},
                          const net::Environment& environment = net::processEnvironment(),
                          HostLookup lookUp = lookUpHost);
  ~BeastTransport() override;
  BeastTransport(const BeastTransport&) = delete;
  BeastTransport& operator=(const BeastTransport&) = delete;

  HttpResponse perform(const HttpRequest& request) override;

 private:
  class Exchange;
  struct Connection;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quonserver::service
