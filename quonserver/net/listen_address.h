// SPDX-License-Identifier: Apache-2.0
// The address a listener of the relay listens on, read from its "host:port" text: the same
// reading for the settings' check at start-up and for the listener itself.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string_view>

namespace quonserver::net {

// "127.0.0.1:9464", "[::1]:9464", "localhost:9464" (a name is resolved once, here). Port 0
// picks a free port. Throws std::invalid_argument with a message naming the text.
boost::asio::ip::tcp::endpoint parseListenAddress(std::string_view text);

}  // namespace quonserver::net
