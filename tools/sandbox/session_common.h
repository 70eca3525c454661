// SPDX-License-Identifier: Apache-2.0
// What the HTTP and WebSocket sessions share: the TLS stream type, the socket under either
// stream, how a session is closed and started, the handshake deadline and the Server name.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <memory>
#include <type_traits>

#include "tools/sandbox/servers.h"

namespace quonserver::sandbox {

using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

inline constexpr auto kHandshakeDeadline = std::chrono::seconds(10);
inline constexpr const char* kServerName = "quonserver-sandbox";

template <class Stream>
constexpr bool isTls = std::is_same_v<Stream, TlsStream>;

inline boost::asio::ip::tcp::socket& socketOf(boost::beast::tcp_stream& s) {
  return s.socket();
}
inline boost::asio::ip::tcp::socket& socketOf(TlsStream& s) {
  return s.next_layer().socket();
}

inline void closeSocket(boost::asio::ip::tcp::socket& socket) {
  boost::beast::error_code ignored;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Registers a new session, so that stop() can close it, and starts it.
template <class Session>
void startSession(ConnectionSet& connections, std::shared_ptr<Session> session) {
  connections.add(session);
  session->run();
}

}  // namespace quonserver::sandbox
