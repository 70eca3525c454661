// SPDX-License-Identifier: Apache-2.0
// HttpTransport over Beast. The requesting thread drives a private io_context one completion at
// a time and, between completions and at least once a second, checks the request's limits and
// cancel hook; a limit that passes closes the socket, which ends the pending operation. One
// connection is kept between requests, to the origin (or proxy) of the last one.
#include "quonserver/service/beast_transport.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/range/iterator_range.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "quonserver/net/proxy_tunnel.h"
#include "quonserver/net/tls_client.h"
#include "quonserver/net/user_agent.h"
#include "quonserver/service/body_sink.h"
#include "quonserver/service/ca_file.h"
#include "quonserver/service/content_decoder.h"
#include "quonserver/service/request_url.h"
#include "quonserver/text/outside_text.h"
#include "quonserver/text/url_text.h"

namespace quonserver::service {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr int kMaxRedirects = 30;
// The most a reply's header section may hold (libcurl's bound on one header line).
constexpr std::uint32_t kHeaderLimit = 102400;
// Bytes asked of the socket per read: several TLS records when they are there.
constexpr std::size_t kReadSize = 64 * 1024;
// The most read but not yet parsed: a header section, a chunk's size line and a read's worth
// fit many times over. Beast leaves a chunk's size line unbounded, so a peer could otherwise
// have it buffered without end.
constexpr std::size_t kMaxUnparsed = std::size_t{1} << 20;
// A redirect's own body is read and dropped up to this size, so that its connection is kept;
// a larger one costs the connection instead.
constexpr std::uint64_t kRedirectBodyKept = 64 * 1024;

template <class View>
std::string str(const View& s) {
  return std::string(s.data(), s.size());
}

// Where a request goes: its origin and what is asked of it.
struct Target {
  bool secure = false;
  std::string host;  // to resolve and to check the certificate against (no brackets)
  std::uint16_t port = 0;
  std::string authority;    // host[:port] as the Host header says it (port when not the default)
  std::string hostAndPort;  // host:port, always with the port (CONNECT)
  std::string resource;     // path ("/" when empty) and ?query

  std::string origin() const {
    return std::string(secure ? "https://" : "http://") + text::lower(host) + ":" +
           std::to_string(port);
  }
};

// nullopt with `error` set for a URL this client cannot ask.
std::optional<Target> targetOf(const boost::urls::url_view& u, std::string& error) {
  Target t;
  const std::string scheme = text::lower(str(u.scheme()));
  if (scheme != "http" && scheme != "https") {
    error = "Protocol \"" + str(u.scheme()) + "\" not supported";
    return std::nullopt;
  }
  t.secure = scheme == "https";
  if (u.encoded_host().empty()) {
    error = "no host in the URL";
    return std::nullopt;
  }
  t.host = u.host_address();
  t.port = t.secure ? 443 : 80;
  if (u.has_port()) {
    auto port = text::portNumber(str(u.port()));
    if (!port) {
      error = "a bad port in the URL";
      return std::nullopt;
    }
    t.port = *port;
  }
  const std::string bracketed = text::lower(str(u.encoded_host()));
  const bool defaultPort = t.port == (t.secure ? 443 : 80);
  t.authority = defaultPort ? bracketed : bracketed + ":" + std::to_string(t.port);
  t.hostAndPort = bracketed + ":" + std::to_string(t.port);
  t.resource = str(u.encoded_path());
  if (t.resource.empty()) t.resource = "/";
  if (u.has_query()) t.resource += "?" + str(u.encoded_query());
  return t;
}

bool isAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Whether `ask` carries credentials: an Authorization header, or a body (the token request's
// form, the only body this client sends, holds the client secret and the refresh token).
bool carriesCredentials(const std::vector<std::pair<std::string, std::string>>& headers,
                        const std::string& body) {
  return !body.empty() || std::any_of(headers.begin(), headers.end(), [](const auto& h) {
    return text::equalsIgnoringCase(h.first, "Authorization");
  });
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Header values go on the wire as they are: a line break in one would start a header of its
// own (a token from a hostile reply, say).
bool safeHeaderText(std::string_view s) {
  return s.find_first_of("\r\n", 0) == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// A failure that ends the request with this text.
struct Failed {
  std::string why;
  bool cancelled = false;
};

}  // namespace

struct BeastTransport::Connection {
  explicit Connection(asio::io_context& io) : socket(io) {}
  std::string key;  // the origin, and the proxy it goes through
  tcp::socket socket;
  std::unique_ptr<ssl::context> tlsContext;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;
  beast::flat_buffer buffer{kMaxUnparsed};  // read but not yet parsed
};

struct BeastTransport::State {
  State(const time::TimeSource& time, bool reuse, ReplyDeadlines deadlines,
        const net::Environment& environment, HostLookup lookUp)
      : time(time),
        reuse(reuse),
        deadlines(deadlines),
        environment(environment),
        lookups(std::move(lookUp)) {}

  const time::TimeSource& time;
  const bool reuse;
  const ReplyDeadlines deadlines;
  const net::Environment& environment;
  net::NameLookups lookups;
  asio::io_context io{1};
  std::unique_ptr<Connection> connection;
  std::array<char, 64 * 1024> chunk{};

  // The request under way.
  const HttpRequest* request = nullptr;
  time::Duration timeout{};
  time::Duration headerLimit{};
  // What stopped the pending operation, if a limit or the cancel hook did.
  enum class Stop { none, connect, idle, headers, body, cancelled } stop = Stop::none;
  bool connecting = false;
  time::SteadyTime connectStart{};
  time::SteadyTime lastActivity{};
  time::SteadyTime sentAt{};
  bool headerBytes = false;  // some of the reply's headers came: a trickle rather than silence
  bool headersDone = false;
  bool windowOpen = false;
  time::SteadyTime windowStart{};
  std::uint64_t windowStartBytes = 0;
  std::uint64_t bodyBytes = 0;  // of this reply, as received (before decoding)
  std::uint64_t reported = 0;   // told to onReceived, over the redirect chain

  time::SteadyTime now() const { return time.steadyNow(); }

  // ---- waiting ----

  std::optional<Stop> overdue() {
    if (request->cancelled && request->cancelled()) return Stop::cancelled;
    const auto t = now();
    if (connecting) {
      if (t - connectStart >= timeout) return Stop::connect;
      return std::nullopt;
    }
    if (t - lastActivity >= timeout) return Stop::idle;
    if (!headersDone) {
      if (t - sentAt >= headerLimit) return Stop::headers;
      return std::nullopt;
    }
    if (!windowOpen || t - windowStart >= deadlines.window) {
      const double seconds = time::Seconds(deadlines.window).count();
      if (windowOpen && static_cast<double>(bodyBytes - windowStartBytes) <
                            static_cast<double>(deadlines.minBytesPerSecond) * seconds) {
        return Stop::body;
      }
      windowOpen = true;
      windowStart = t;
      windowStartBytes = bodyBytes;
    }
    return std::nullopt;
  }

  // How long the reactor may wait before the limits are looked at again.
  time::Duration nextCheck() const {
    time::Duration wait = std::chrono::seconds(1);
    const auto t = now();
    auto until = [&](time::SteadyTime deadline) { wait = std::min(wait, deadline - t); };
    if (connecting) {
      until(connectStart + timeout);
    } else {
      until(lastActivity + timeout);
      if (!headersDone) until(sentAt + headerLimit);
    }
    return std::max<time::Duration>(wait, std::chrono::milliseconds(1));
  }

  void closeSocket() {
    error_code ignored;
    if (connection) connection->socket.close(ignored);
  }

  // Runs completions until `done`, looking at the limits and the cancel hook after each. One
  // that has passed closes the socket, so that a pending operation ends at once, and fails the
  // request (Failed).
  void await(const bool& done) {
    while (!done) {
      if (io.stopped()) io.restart();
      io.run_one_for(nextCheck());
      if (stop != Stop::none) continue;
      if (auto why = overdue()) {
        stop = *why;
        closeSocket();
      }
    }
    if (stop != Stop::none) fail({});
  }

  // The text for a failed request: the limit that closed it, or what went wrong.
  std::string failure(const std::string& what) const {
    switch (stop) {
      case Stop::none:
        return what;
      case Stop::cancelled:
        return "cancelled";
      case Stop::connect:
      case Stop::idle:
        return fmt::format("timed out after {:g} s", time::Seconds(request->timeout).count());
      case Stop::headers:
        // A peer that sent nothing at all is silent, whichever clock noticed first.
        if (!headerBytes)
          return fmt::format("timed out after {:g} s", time::Seconds(headerLimit).count());
        return fmt::format("response headers not complete within {:g} s",
                           time::Seconds(headerLimit).count());
      case Stop::body:
        return fmt::format("reply body slower than {} bytes/s over {:g} s",
                           deadlines.minBytesPerSecond, time::Seconds(deadlines.window).count());
    }
    return what;
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw Failed{failure(what), stop == Stop::cancelled};
  }

  template <class Stream>
  std::size_t readSome(Stream& stream, beast::flat_buffer& buffer, error_code& ec) {
    bool done = false;
    std::size_t got = 0;
    const std::size_t room = buffer.max_size() - buffer.size();
    if (room == 0) fail(fmt::format("reply line longer than {} bytes", kMaxUnparsed));
    stream.async_read_some(buffer.prepare(std::min(room, kReadSize)),
                           [&](error_code e, std::size_t n) {
                             ec = e;
                             got = n;
                             done = true;
                           });
    await(done);
    buffer.commit(got);
    if (got > 0) lastActivity = now();
    return got;
  }

  template <class Stream>
  void writeAll(Stream& stream, const std::string& bytes, error_code& ec) {
    bool done = false;
    asio::async_write(stream, asio::buffer(bytes), [&](error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    await(done);
    lastActivity = now();
  }

  std::size_t read(Connection& c, error_code& ec) {
    return c.tls ? readSome(*c.tls, c.buffer, ec) : readSome(c.socket, c.buffer, ec);
  }
  void write(Connection& c, const std::string& bytes, error_code& ec) {
    c.tls ? writeAll(*c.tls, bytes, ec) : writeAll(c.socket, bytes, ec);
  }

  // ---- connecting ----

  // The kept connection when it goes where `target` does (through `proxy`, if any); a new one
  // otherwise. True when kept.
  bool connect(const Target& target, const std::optional<net::ProxyRoute>& proxy) {
    const std::string key = target.origin() + (proxy ? " via " + proxy->shown : "");
    if (connection && connection->key == key && connection->socket.is_open()) return true;
    connection.reset();
    std::error_code fsError;
    // Looked for first, so that the message names the file rather than a later failure.
    if (target.secure && !std::filesystem::exists(request->caFile, fsError))
      fail(missingCaMessage(request->caFile));
    connecting = true;
    connectStart = now();
    auto c = std::make_unique<Connection>(io);
    c->key = key;
    connection = std::move(c);
    Connection& conn = *connection;

    const std::string& host = proxy ? proxy->host : target.host;
    const std::uint16_t port = proxy ? proxy->port : target.port;
    std::vector<tcp::endpoint> endpoints;
    for (const std::string& address : addressesOf(host)) {
      error_code ec;
      auto ip = asio::ip::make_address(address, ec);
      if (!ec) endpoints.emplace_back(ip, port);
    }
    if (endpoints.empty())
      fail((proxy ? "Could not resolve proxy: " : "Could not resolve host: ") + host);
    {
      bool done = false;
      error_code ec;
      asio::async_connect(conn.socket, endpoints, [&](error_code e, const tcp::endpoint&) {
        ec = e;
        done = true;
      });
      await(done);
      // Through a proxy the first hop is the proxy: the text names it, not the origin.
      const std::string hop = proxy ? "proxy " + proxy->shown + ": " : "";
      if (ec == asio::error::connection_refused) fail(hop + "connection refused");
      if (ec)
        fail(fmt::format("{}Failed to connect to {} port {}: {}", hop, host, port, ec.message()));
    }
    error_code ignored;
    conn.socket.set_option(tcp::no_delay(true), ignored);
    if (proxy && target.secure) openTunnel(conn, target, *proxy);
    if (target.secure) handshake(conn, target);
    connecting = false;
    return false;
  }

  // An address is taken as it is; a name is looked up on a thread of its own, which a limit or
  // the cancel hook leaves to finish alone (getaddrinfo cannot be interrupted) and `lookups`
  // joins once it has.
  std::vector<std::string> addressesOf(const std::string& host) {
    if (isAddress(host)) return {host};
    auto lookup = lookups.start(host);
    while (!lookup->waitFor(nextCheck())) {
      if (auto why = overdue()) {
        stop = *why;
        fail({});
      }
    }
    return lookup->addresses();
  }

  // HTTP CONNECT: the proxy opens a TCP connection to the origin and relays bytes both ways.
  void openTunnel(Connection& conn, const Target& target, const net::ProxyRoute& proxy) {
    bool done = false;
    net::TunnelResult result;
    net::asyncOpenTunnel(conn.socket, conn.buffer, target.hostAndPort, proxy,
                         [&](net::TunnelResult r) {
                           result = std::move(r);
                           done = true;
                         });
    await(done);
    const std::string hop = "proxy " + proxy.shown;
    using Step = net::TunnelResult::Step;
    switch (result.step) {
      case Step::open:
        return;
      case Step::send:
        fail(hop + ": " + result.error.message());
      case Step::closed:
        fail(hop + " closed the tunnel request: " + error_code(asio::error::eof).message());
      case Step::receive:
        fail(hop + " closed the tunnel request: " + result.error.message());
      case Step::invalidAnswer:
        fail(hop + " answered CONNECT with no valid reply: " + result.error.message());
      case Step::refused:
        fail(fmt::format("{} refused the tunnel to {}: {} {}", hop, target.hostAndPort,
                         result.status, result.reason));
      case Step::extraBytes:
        fail(hop + " sent more than its answer");
    }
  }

  void handshake(Connection& conn, const Target& target) {
    const std::string& caFile = request->caFile;
    // The CA file is read for each new connection, so a replaced one takes effect at once.
    error_code ec;
    conn.tlsContext = net::tlsClientContext({.anchors = caFile}, ec);
    if (ec) fail(unreadableCaMessage(caFile, ec.message()));
    conn.tls = std::make_unique<ssl::stream<tcp::socket&>>(conn.socket, *conn.tlsContext);
    SSL* tls = conn.tls->native_handle();
    if (!net::expectServer(tls, target.host))
      fail("TLS set-up for " + target.hostAndPort + ": cannot set the server name");
    bool done = false;
    conn.tls->async_handshake(ssl::stream_base::client, [&](error_code e) {
      ec = e;
      done = true;
    });
    await(done);
    if (!ec) return;
    const long verified = SSL_get_verify_result(tls);
    if (verified != X509_V_OK) {
      fail(std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified));
    }
    fail("TLS handshake with " + target.hostAndPort + " failed: " + ec.message());
  }

  // ---- one exchange ----

  struct Ask {
    std::string method;
    Target target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string cookies;  // what earlier replies of the chain set for this host
  };

  using WireRequest = http::request<http::string_body>;

  // A plain request through a proxy names the whole URL and carries the proxy's credentials;
  // through a tunnel the proxy sees neither.
  static WireRequest wireRequest(const Ask& ask, const std::optional<net::ProxyRoute>& proxy) {
    const bool toProxy = proxy && !ask.target.secure;
    WireRequest out;
    out.method_string(ask.method);
    out.target(toProxy ? "http://" + ask.target.authority + ask.target.resource
                       : ask.target.resource);
    out.version(11);
    out.set(http::field::host, ask.target.authority);
    out.set(http::field::user_agent, net::kUserAgent);
    out.set(http::field::accept, "*/*");
    out.set(http::field::accept_encoding, kAcceptEncoding);
    if (toProxy && !proxy->authorization.empty())
      out.set(http::field::proxy_authorization, proxy->authorization);
    for (const auto& [name, value] : ask.headers) {
      if (!safeHeaderText(name) || !safeHeaderText(value))
        throw Failed{"the " + name + " header holds a line break"};
      out.insert(name, value);
    }
    if (!ask.cookies.empty()) out.set(http::field::cookie, ask.cookies);
    if (ask.method == "POST") {
      out.set(http::field::content_type, "application/x-www-form-urlencoded");
      out.content_length(ask.body.size());
    }
    out.body() = ask.body;
    return out;
  }

  // The request as Beast's serializer writes it, gathered in one buffer: over TLS every buffer
  // written is a record (and a system call) of its own, and the serializer yields several.
  static std::string serialized(WireRequest&& message) {
    http::request_serializer<http::string_body> serializer(message);
    std::string out;
    out.reserve(256 + message.body().size());
    error_code ec;
    while (!ec && !serializer.is_done()) {
      serializer.next(ec, [&](error_code&, const auto& buffers) {
        for (const auto buffer : beast::buffers_range_ref(buffers))
          out.append(static_cast<const char*>(buffer.data()), buffer.size());
        serializer.consume(beast::buffer_bytes(buffers));
      });
    }
    return out;
  }

  struct Reply {
    int status = 0;
    std::string location;  // of a redirect
    std::vector<std::string> cookies;
    bool keep = false;  // the connection may carry the next request
  };

  // Sends `ask` and reads its reply, the body into `sink` (a redirect's body is dropped).
  // Throws Failed. `kept` says the connection carried an earlier request: a failure before any
  // byte of the reply is then the peer having closed it while idle, worth one fresh try.
  enum class Outcome { done, staleConnection };
  Outcome exchange(const Ask& ask, bool kept, BodySink& sink, Reply& reply,
                   const std::optional<net::ProxyRoute>& proxy) {
    Connection& conn = *connection;
    const std::string wire = serialized(wireRequest(ask, proxy));
    sentAt = lastActivity = now();
    headerBytes = headersDone = windowOpen = false;
    bodyBytes = 0;
    error_code ec;
    write(conn, wire, ec);
    if (ec) {
      if (kept) return Outcome::staleConnection;
      fail("cannot send the request: " + ec.message());
    }

    std::optional<http::response_parser<http::buffer_body>> parser;
    // The body's size is bounded once decoded, by the sink; the headers' here.
    const auto freshParser = [&parser] {
      parser.emplace();
      parser->header_limit(kHeaderLimit);
      parser->body_limit(boost::none);
    };
    freshParser();
    std::unique_ptr<ContentDecoder> decoder;
    const ContentDecoder::Output take = [this, &sink](std::string_view decoded) {
      return sink.takeDecoded(decoded, bodyBytes);
    };
    bool redirect = false;
    bool received = false;
    bool needMore = conn.buffer.size() == 0;
    for (;;) {
      if (needMore) {
        const std::size_t got = read(conn, ec);
        if (got > 0) {
          received = true;
          if (!headersDone) headerBytes = true;
        }
        if (ec && !received && kept) return Outcome::staleConnection;
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
          if (parser->is_header_done() && parser->need_eof()) {
            parser->put_eof(ec);
            if (!ec) break;
          }
          fail(received ? "connection closed before the reply was complete"
                        : "Empty reply from server");
        }
        if (ec) fail(ec.message());
      }
      auto& body = parser->get().body();
      body.data = chunk.data();
      body.size = chunk.size();
      body.more = true;
      const std::size_t used = parser->put(conn.buffer.data(), ec);
      conn.buffer.consume(used);
      const std::size_t produced = chunk.size() - parser->get().body().size;
      needMore = ec == http::error::need_more || conn.buffer.size() == 0;
      if (ec == http::error::need_more || ec == http::error::need_buffer) ec = {};
      if (ec == http::error::header_limit)
        fail(fmt::format("response headers larger than {} bytes", kHeaderLimit));
      if (ec) fail("not a valid HTTP reply: " + ec.message());
      if (!needMore && used == 0 && produced == 0 && !parser->is_done()) needMore = true;

      if (parser->is_header_done() && !headersDone) {
        const auto& head = parser->get();
        const int status = static_cast<int>(head.result_int());
        if (status / 100 == 1) {  // an interim reply (100, 103): the real one follows
          freshParser();
          needMore = conn.buffer.size() == 0;
          continue;
        }
        headersDone = true;
        windowOpen = false;
        reply.status = status;
        for (const auto& field :
             boost::make_iterator_range(head.equal_range(http::field::set_cookie)))
          reply.cookies.push_back(str(field.value()));
        if (isRedirect(status) && head.find(http::field::location) != head.end()) {
          redirect = true;
          reply.location = str(head[http::field::location]);
        } else {
          try {
            decoder = ContentDecoder::forEncoding(str(head[http::field::content_encoding]));
          } catch (const std::invalid_argument& e) {
            fail(e.what());
          }
          // A body announced larger than the cap is refused before any of it is kept.
          if (!decoder && parser->content_length() && !sink.announced(*parser->content_length()))
            fail(sink.failure());
        }
      }
      if (produced > 0) {
        bodyBytes += produced;
        const std::string_view piece(chunk.data(), produced);
        if (redirect) {
          if (bodyBytes > kRedirectBodyKept) {
            reply.keep = false;
            return Outcome::done;  // the connection goes; the chain goes on
          }
        } else {
          reported += produced;
          if (request->onReceived) request->onReceived(reported);
          if (decoder ? !decoder->decode(piece, take) : !sink.take(piece))
            fail(sink.failure().empty() ? decoder->error() : sink.failure());
        }
      }
      if (parser->is_done()) break;
    }
    if (decoder && !redirect && !decoder->finish()) fail(decoder->error());
    reply.keep = parser->keep_alive() && conn.buffer.size() == 0;
    return Outcome::done;
  }
};

BeastTransport::BeastTransport(const time::TimeSource& time, bool reuseConnections,
                               ReplyDeadlines deadlines, const net::Environment& environment,
                               HostLookup lookUp)
    : state_(std::make_unique<State>(time, reuseConnections, deadlines, environment,
                                     std::move(lookUp))) {}

BeastTransport::~BeastTransport() = default;

HttpResponse BeastTransport::perform(const HttpRequest& request) {
  HttpResponse response;
  if (request.timeout <= time::Duration::zero()) {
    response.error = fmt::format("invalid time-out {:g} s", time::Seconds(request.timeout).count());
    return response;
  }
  State& s = *state_;
  s.request = &request;
  s.timeout = request.timeout;
  s.headerLimit = s.deadlines.headers ? time::Duration(*s.deadlines.headers) : s.timeout;
  s.reported = 0;

  auto parsed = boost::urls::parse_uri(request.url);
  std::string error;
  std::optional<Target> target;
  if (parsed) target = targetOf(*parsed, error);
  if (!target) {
    response.error = parsed ? error : "not a valid URL";
    return response;
  }
  const std::string firstOrigin = target->origin();
  boost::urls::url current(*parsed);
  State::Ask ask{.method = request.method,
                 .target = *target,
                 .headers = request.headers,
                 .body = request.body,
                 .cookies = {}};
  // Cookies live for this request's redirect chain only, each for the host that set it.
  std::vector<std::pair<std::string, std::string>> jar;  // host, name=value

  try {
    std::optional<BodySink> sink;
    try {
      sink.emplace(request, response.body);
    } catch (const std::bad_alloc&) {
      throw Failed{"out of memory for the document"};
    } catch (const std::runtime_error& e) {
      throw Failed{e.what()};
    }
    for (int redirects = 0;; ++redirects) {
      if (request.cancelled && request.cancelled()) throw Failed{"cancelled", true};
      s.stop = State::Stop::none;
      // The rule of the "server" key, for every hop: credentials leave the machine only in TLS.
      if (!ask.target.secure && !text::isLoopbackHost(ask.target.host) &&
          carriesCredentials(ask.headers, ask.body))
        throw Failed{"not sent: credentials go over plain http:// only to a loopback host"};
      std::optional<net::ProxyRoute> proxy;
      try {
        proxy = net::proxyFor(ask.target.secure, ask.target.host, s.environment);
      } catch (const std::invalid_argument& e) {
        throw Failed{e.what()};
      }
      State::Reply reply;
      State::Outcome outcome = State::Outcome::staleConnection;
      for (int attempt = 0; outcome == State::Outcome::staleConnection; ++attempt) {
        if (attempt > 0) s.connection.reset();
        const bool kept = s.connect(ask.target, proxy);
        reply = {};
        outcome = s.exchange(ask, kept && attempt == 0, *sink, reply, proxy);
      }
      if (!reply.keep || !s.reuse) s.connection.reset();
      const std::string host = text::lower(ask.target.host);
      for (const std::string& cookie : reply.cookies) {
        std::string pair = cookie.substr(0, cookie.find(';'));
        const auto eq = pair.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        const std::string name = pair.substr(0, eq);
        std::erase_if(jar, [&](const auto& kept) {
          return kept.first == host && kept.second.substr(0, kept.second.find('=')) == name;
        });
        jar.emplace_back(host, pair);
      }
      if (reply.location.empty()) {
        response.status = reply.status;
        if (!sink->finish(response)) throw Failed{sink->failure()};
        return response;
      }
      if (redirects == kMaxRedirects)
        throw Failed{fmt::format("Exceeded {} redirects.", kMaxRedirects)};
      // Where the redirect points, resolved against the URL it came from; a Location with
      // characters a URL may not hold raw is escaped first, as browsers do.
      auto reference = boost::urls::parse_uri_reference(reply.location);
      std::string requoted;
      if (!reference) {
        requoted = requoteUri(reply.location);
        reference = boost::urls::parse_uri_reference(requoted);
      }
      if (!reference) throw Failed{"a redirect to an invalid URL"};
      boost::urls::url next;
      if (auto resolved = boost::urls::resolve(current, *reference, next); !resolved)
        throw Failed{"a redirect to an invalid URL"};
      next.remove_fragment();
      current = next;
      auto nextTarget = targetOf(current, error);
      if (!nextTarget) throw Failed{error};
      ask.target = *nextTarget;
      // 301, 302 and 303 turn a POST into a GET; 307 and 308 keep it.
      if (reply.status != 307 && reply.status != 308 && ask.method == "POST") {
        ask.method = "GET";
        ask.body.clear();
      }
      // The Authorization header goes only to the origin it was given for.
      if (ask.target.origin() != firstOrigin) {
        std::erase_if(ask.headers, [](const auto& h) {
          return text::equalsIgnoringCase(h.first, "Authorization");
        });
      } else {
        ask.headers = request.headers;
      }
      ask.cookies.clear();
      const std::string nextHost = text::lower(ask.target.host);
      for (const auto& [owner, pair] : jar) {
        if (owner != nextHost) continue;
        if (!ask.cookies.empty()) ask.cookies += "; ";
        ask.cookies += pair;
      }
    }
  } catch (const Failed& f) {
    s.connection.reset();
    s.connecting = false;
    response = HttpResponse{.error = f.why, .cancelled = f.cancelled};
    return response;
  }
}

}  // namespace quonserver::service
