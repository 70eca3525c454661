// SPDX-License-Identifier: Apache-2.0
// HTTP/1.1 with keep-alive over TLS (REST) or plain TCP (admin) on an accepted connection.
// Everything runs on the context's I/O thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>

#include "tools/sandbox/servers.h"

namespace quonserver::sandbox {

// Serves requests on `socket` with `handler` until the client goes or stop() closes it;
// a request body over `bodyLimit` bytes is answered 413.
void serveHttp(boost::asio::ip::tcp::socket socket, ServerContext& context,
               const HttpHandler& handler, std::uint64_t bodyLimit, bool tls);

}  // namespace quonserver::sandbox
