// SPDX-License-Identifier: Apache-2.0
// Which HTTP proxy, if any, a connection goes through: the environment read with libcurl's
// rules, the same for the service client and the push channel, so both take the same way out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quonserver::net {

struct ProxyRoute {
  std::string host;  // to resolve (no brackets)
  std::uint16_t port = 0;
  std::string shown;          // "http://host:port", as records show it: never the user-info
  std::string authorization;  // a Proxy-Authorization value ("Basic ..."), empty without one
};

// Reads one environment variable; null when it is not set.
using Environment = std::function<const char*(const char* name)>;

// The process's own environment (std::getenv).
const Environment& processEnvironment();

// The proxy for a connection to `host` (no brackets), nullopt for a direct one. A plain
// connection (http://, ws://) to a loopback host (text::isLoopbackHost) is always direct, so
// what it carries never leaves the machine. Otherwise a plain connection reads http_proxy (lower
// case only), a TLS one (https://, wss://) https_proxy then HTTPS_PROXY; then all_proxy,
// ALL_PROXY. The first one set decides, even when empty (no proxy). no_proxy (else NO_PROXY)
// exempts the host.
// Throws std::invalid_argument naming the variable, never its user-info, for a proxy URL that
// cannot be used (not http://, no host, a bad port or escape).
std::optional<ProxyRoute> proxyFor(bool secure, std::string_view host, const Environment& env);

// Whether a no_proxy list exempts `host` (no brackets): "*" exempts every host; otherwise
// entries separated by commas or spaces, matched against an address as an address or a CIDR
// block, against a name as the name itself or a domain it is in (a leading '.' ignored).
bool exemptFromProxy(std::string_view host, std::string_view noProxy);

}  // namespace quonserver::net
