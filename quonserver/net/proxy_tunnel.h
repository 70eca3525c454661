// SPDX-License-Identifier: Apache-2.0
// The one HTTP CONNECT tunnel: the service client and the push channel both open theirs here,
// over any Beast stream (a socket in production, a test stream that fails at a chosen step).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "quonserver/net/proxy_route.h"

namespace quonserver::net {

// How a tunnel attempt ended; each caller words the failure its own way.
struct TunnelResult {
  enum class Step {
    open,           // the tunnel stands: TLS or the protocol may start
    send,           // the CONNECT request could not be written (error)
    closed,         // the proxy closed before its whole answer (error: as the parser saw it)
    receive,        // reading the answer failed (error)
    invalidAnswer,  // the answer is no HTTP reply (error)
    refused,        // a status other than 2xx (status, reason)
    extraBytes,     // bytes followed the answer: the origin speaks only once we have
  };
  Step step = Step::open;
  boost::system::error_code error = {};
  unsigned status = 0;
  std::string reason = {};  // of a refusal, safe to put in a record
};

using TunnelRequest = boost::beast::http::request<boost::beast::http::empty_body>;

// CONNECT `authority` ("host:port", an IPv6 address in brackets) with the relay's User-Agent
// and the proxy's credentials, when it has any.
TunnelRequest tunnelRequest(std::string_view authority, const ProxyRoute& proxy);

// The verdict on a complete answer, with `leftover` bytes read past it.
TunnelResult judgeTunnelAnswer(
    const boost::beast::http::response<boost::beast::http::empty_body>& answer,
    std::size_t leftover);

// Asks the proxy at the other end of `stream` for a tunnel to `authority` and reads its answer
// through `buffer`; `handler(TunnelResult)` is called as an Asio completion handler of the
// stream's executor, never inside this call. Deadlines are the caller's: closing the stream
// ends the pending step.
template <class Stream, class Handler>
void asyncOpenTunnel(Stream& stream, boost::beast::flat_buffer& buffer, std::string_view authority,
                     const ProxyRoute& proxy, Handler handler) {
  namespace http = boost::beast::http;
  using boost::system::error_code;
  struct Exchange {
    TunnelRequest request;
    http::response_parser<http::empty_body> answer;
  };
  auto exchange = std::make_shared<Exchange>();
  exchange->request = tunnelRequest(authority, proxy);
  exchange->answer.skip(true);  // an answer to CONNECT has no body, whatever its headers say
  http::async_write(
      stream, exchange->request,
      [&stream, &buffer, exchange, handler = std::move(handler)](error_code ec,
                                                                 std::size_t) mutable {
        if (ec) return handler(TunnelResult{.step = TunnelResult::Step::send, .error = ec});
        http::async_read(
            stream, buffer, exchange->answer,
            [&buffer, exchange, handler = std::move(handler)](error_code ec, std::size_t) mutable {
              using Step = TunnelResult::Step;
              if (ec == http::error::end_of_stream || ec == http::error::partial_message)
                return handler(TunnelResult{.step = Step::closed, .error = ec});
              if (ec && ec.category() == http::make_error_code(http::error::bad_version).category())
                return handler(TunnelResult{.step = Step::invalidAnswer, .error = ec});
              if (ec) return handler(TunnelResult{.step = Step::receive, .error = ec});
              handler(judgeTunnelAnswer(exchange->answer.get(), buffer.size()));
            });
      });
}

}  // namespace quonserver::net
