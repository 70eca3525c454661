// SPDX-License-Identifier: Apache-2.0
// Reading a "host:port" text into the endpoint a listener binds.
#include "quonserver/net/listen_address.h"

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace quonserver::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Splits at the last colon, so "[::1]:9464" gives host "[::1]" and port "9464"; the brackets are
// then stripped, and an unbracketed host containing a colon is refused.
tcp::endpoint parseListenAddress(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return std::invalid_argument(fmt::format("\"{}\": {}", text, why));
  };
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) throw bad("expected host:port");
  auto host = text.substr(0, colon);
  auto portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string_view::npos)
    throw bad("an IPv6 address must be written in brackets, as [::1]:9464");
  if (host.empty()) throw bad("expected host:port");
  unsigned port = 0;
  // from_chars must consume the whole port text, so "80x", "+80" or an empty port fail, and values
  // above 65535 are refused before the cast to 16 bits.
  auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || error != std::errc() || end != portText.data() + portText.size() ||
      port > 65535)
    throw bad("the port must be a number from 0 to 65535");

  boost::system::error_code ec;
  // A literal IPv4 or IPv6 address is used directly, with no lookup.
  auto address = asio::ip::make_address(std::string(host), ec);
  if (!ec) return {address, static_cast<std::uint16_t>(port)};
  // A blocking lookup: the context only carries the resolver and is never run.
  asio::io_context lookup;
  tcp::resolver resolver(lookup);
  // numeric_service makes the port be read as a number, with no service-name lookup.
  auto results = resolver.resolve(std::string(host), std::string(portText),
                                  tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) throw bad(fmt::format("cannot resolve the host: {}", ec.message()));
  // Only the first resolved endpoint is returned, in whatever order the resolver gave.
  return results.begin()->endpoint();
}

}  // namespace quonserver::net
