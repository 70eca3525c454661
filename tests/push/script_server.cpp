// The scripted WebSocket server's implementation (Beast, one I/O thread).
#include "tests/push/script_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace quonserver::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Lets Impl keep plain and TLS sessions in one vector; its methods are called only on the I/O
// thread.
struct SessionBase {
  virtual ~SessionBase() = default;
  virtual void sendText(std::string text, bool binary) = 0;
  virtual void close(uint16_t code) = 0;
  virtual void drop() = 0;
};

// The mutex guards options, received, handshakes and stats, which test threads read; sessions
// needs no lock because only the I/O thread touches it.
struct ScriptServer::Impl {
  asio::io_context io;  // first in, last out: queued handlers still own sessions
  // Optional so stop() can destroy the acceptor and listen() can build a new one.
  std::optional<tcp::acceptor> acceptor;
  std::unique_ptr<ssl::context> tls;
  std::thread thread;
  // 0 makes listen() take any free port; listen() then stores the port actually bound.
  uint16_t port = 0;

  mutable std::mutex mutex;
  Options options;
  std::vector<std::string> received;
  std::vector<Handshake> handshakes;
  Stats stats;
  std::vector<std::shared_ptr<SessionBase>> sessions;  // I/O thread only; kept until stop()

  void listen();
  void accept();
  // Posts `f` to the I/O thread and blocks until it has run, which is why `f` may capture by
  // reference; calling it from the I/O thread itself would wait forever.
  template <class F>
  void onIo(F f) {
    std::promise<void> done;
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
  template <class F>
  void forEachSession(F f) {
    onIo([&] {
      for (auto& s : sessions) f(*s);
    });
  }
};

namespace {

// `Secure` picks an SSL stream or a bare socket under the WebSocket; each async handler holds a
// shared_ptr to the session, so it lives while any operation is pending.
template <bool Secure>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Secure>> {
 public:
  using Next = std::conditional_t<Secure, ssl::stream<tcp::socket>, tcp::socket>;

  Session(ScriptServer::Impl* server, tcp::socket socket)
      : server_(server), ws_(makeStream(std::move(socket))) {}

  // On TLS the handshake comes first; if it fails, no read is started and the session does nothing
  // more.
  void start() {
    if constexpr (Secure) {
      ws_.next_layer().async_handshake(ssl::stream_base::server,
                                       [self = this->shared_from_this()](error_code ec) {
                                         if (!ec) self->readRequest();
                                       });
    } else {
      readRequest();
    }
  }

  // Beast allows one write at a time, so a write starts only when the queue was empty; the rest
  // are chained from writeNext's completion.
  void sendText(std::string text, bool binary) override {
    if (silent_ || !open_) return;
    outbox_.push_back({std::move(text), binary});
    if (outbox_.size() == 1) writeNext();
  }
  void close(uint16_t code) override {
    if (!open_) return;
    ws_.async_close(websocket::close_reason(code),
                    [self = this->shared_from_this()](error_code) {});
  }
  // Closes the TCP socket without a close frame; pending reads and writes then finish with an
  // error.
  void drop() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  Next makeStream(tcp::socket socket) {
    if constexpr (Secure) {
      return Next(std::move(socket), *server_->tls);
    } else {
      return Next(std::move(socket));
    }
  }

  // Reads the HTTP upgrade request itself, so onRequest can record it and choose whether to refuse
  // before any WebSocket accept.
  void readRequest() {
    http::async_read(ws_.next_layer(), buffer_, request_,
                     [self = this->shared_from_this()](error_code ec, std::size_t) {
                       if (!ec) self->onRequest();
                     });
  }

  // Header names are lower-cased before they are recorded; the options copy fixes the refusal,
  // subprotocol and welcome for this connection even if setOptions runs later.
  void onRequest() {
    ScriptServer::Options options;
    {
      std::lock_guard lock(server_->mutex);
      options = server_->options;
      ScriptServer::Handshake h;
      h.target = std::string(request_.target());
      for (const auto& field : request_) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        h.headers[name] = std::string(field.value());
      }
      server_->handshakes.push_back(std::move(h));
    }
    if (options.refuseStatus != 0) {
      // 11 is Beast's value for HTTP/1.1; the response sits in a shared_ptr the handler captures,
      // so it outlives the async write.
      auto response = std::make_shared<http::response<http::string_body>>(
          static_cast<http::status>(options.refuseStatus), 11);
      response->set(http::field::content_type, "text/plain");
      response->body() = "refused\n";
      response->prepare_payload();
      http::async_write(
          ws_.next_layer(), *response,
          [self = this->shared_from_this(), response](error_code, std::size_t) { self->drop(); });
      return;
    }
    // An empty subprotocol leaves the header out, which is how a server without the subprotocol is
    // simulated.
    ws_.set_option(websocket::stream_base::decorator(
        [protocol = options.subprotocol](websocket::response_type& res) {
          if (!protocol.empty()) res.set(http::field::sec_websocket_protocol, protocol);
        }));
    // Allows messages up to 64 MiB and sends each outgoing message as a single frame.
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.auto_fragment(false);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) {
        std::lock_guard lock(server_->mutex);
        ++server_->stats.pingsSeen;
      }
    });
    // The welcome is queued before the first read, so it reaches the client ahead of any reply.
    ws_.async_accept(request_, [self = this->shared_from_this(), options](error_code ec) {
      if (ec) return;
      self->open_ = true;
      {
        std::lock_guard lock(self->server_->mutex);
        ++self->server_->stats.handshakes;
        ++self->server_->stats.open;
      }
      if (options.welcome) self->sendText(*options.welcome, false);
      self->readNext();
    });
  }

  void readNext() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      self->onRead(ec);
    });
  }

  // open_ makes sure stats.open is lowered only once per session; a close code is recorded only
  // when the peer closed cleanly.
  void onRead(error_code ec) {
    if (ec) {
      std::lock_guard lock(server_->mutex);
      if (open_) --server_->stats.open;
      open_ = false;
      if (ec == websocket::error::closed)
        server_->stats.closeCodesReceived.push_back(static_cast<uint16_t>(ws_.reason().code));
      return;
    }
    std::string text = beast::buffers_to_string(buffer_.data());
    // Emptying the buffer makes the next read start with no leftover bytes.
    buffer_.consume(buffer_.size());
    ScriptServer::Cra cra;
    bool silence;
    {
      std::lock_guard lock(server_->mutex);
      server_->received.push_back(text);
      cra = server_->options.cra;
      // The options are read live here, so setOptions takes effect on the next message of a
      // session that is already open.
      silence = server_->options.silentAfterSubscribe && text.rfind("[5,", 0) == 0;
    }
    answer(text, cra);
    if (silence) {
      silent_ = true;  // no read outstanding: pings and closes go unanswered
      return;
    }
    readNext();
  }

  // Parsing does not throw; a malformed message yields a non-array value and gets no reply, as
  // does any message under Cra::ignore or with a first element other than 2.
  void answer(const std::string& text, ScriptServer::Cra cra) {
    using Cra = ScriptServer::Cra;
    auto m = nlohmann::json::parse(text, nullptr, false);
    if (!m.is_array() || m.size() < 3 || m[0] != 2 || cra == Cra::ignore) return;
    const auto& id = m[1];
    const std::string proc = m[2].is_string() ? m[2].get<std::string>() : "";
    nlohmann::json reply;
    if (proc == "http://api.wamp.ws/procedure#authreq") {
      reply = cra == Cra::refuseAuthreq
                  ? nlohmann::json{4, id, "http://api.wamp.ws/error#anonymous-auth-forbidden",
                                   "authentication as anonymous forbidden"}
                  : nlohmann::json{3, id, nullptr};
    } else if (proc == "http://api.wamp.ws/procedure#auth") {
      reply =
          cra == Cra::refuseAuth
              ? nlohmann::json{4, id, "http://api.wamp.ws/error#invalid-signature",
                               "signature for authentication request is invalid"}
              : nlohmann::json{
                    3, id, {{"pubsub", nlohmann::json::array()}, {"rpc", nlohmann::json::array()}}};
    } else {
      // Any other procedure gets an error reply that echoes the caller's id.
      reply = {4, id, "http://api.wamp.ws/error#NoSuchRPCEndpoint", "no such procedure"};
    }
    sendText(reply.dump(), false);
  }

  // The front entry is popped only after its write completes, so the string stays valid while
  // Beast writes it; after an error the queue is left as it is and writing stops.
  void writeNext() {
    auto& [text, binary] = outbox_.front();
    ws_.binary(binary);
    ws_.async_write(asio::buffer(text),
                    [self = this->shared_from_this()](error_code ec, std::size_t) {
                      if (ec) return;
                      self->outbox_.pop_front();
                      if (!self->outbox_.empty()) self->writeNext();
                    });
  }

  ScriptServer::Impl* server_;
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::deque<std::pair<std::string, bool>> outbox_;
  bool open_ = false;
  bool silent_ = false;
};

}  // namespace

// Binds to loopback only; reuse_address lets start() bind the same port again after stop().
void ScriptServer::Impl::listen() {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  acceptor.emplace(io);
  acceptor->open(endpoint.protocol());
  acceptor->set_option(asio::socket_base::reuse_address(true));
  acceptor->bind(endpoint);
  acceptor->listen();
  port = acceptor->local_endpoint().port();
  accept();
}

// Each accepted socket is counted, wrapped in a TLS or plain session depending on whether a TLS
// context exists, kept in sessions and started; an error, such as the acceptor closing in stop(),
// ends the loop.
void ScriptServer::Impl::accept() {
  acceptor->async_accept([self = this](error_code ec, tcp::socket socket) {
    if (ec) return;
    {
      std::lock_guard lock(self->mutex);
      ++self->stats.accepted;
    }
    std::shared_ptr<SessionBase> session;
    if (self->tls) {
      auto s = std::make_shared<Session<true>>(self, std::move(socket));
      s->start();
      session = s;
    } else {
      auto s = std::make_shared<Session<false>>(self, std::move(socket));
      s->start();
      session = s;
    }
    self->sessions.push_back(session);
    self->accept();
  });
}

// listen() runs on the caller's thread before the I/O thread exists, so port() is already set when
// the constructor returns; the work guard keeps run() going while nothing is pending.
ScriptServer::ScriptServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->port = options.port;
  if (options.tls) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(options.tls->certificatePem));
    impl_->tls->use_private_key(asio::buffer(options.tls->privateKeyPem), ssl::context::pem);
  }
  impl_->listen();
  impl_->thread = std::thread([impl = impl_.get()] {
    auto work = asio::make_work_guard(impl->io);
    impl->io.run();
  });
}

// stop() needs the I/O thread still running, since onIo waits for it, so it must come before
// io.stop() and the join.
ScriptServer::~ScriptServer() {
  stop();
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t ScriptServer::port() const {
  return impl_->port;
}

std::string ScriptServer::url(const std::string& host) const {
  return std::string(impl_->tls ? "wss://" : "ws://") + host + ":" + std::to_string(port()) + "/ws";
}

// Afterwards no connection is accepted and every session is gone; start() can listen again on the
// same port.
void ScriptServer::stop() {
  impl_->onIo([&] {
    if (impl_->acceptor) impl_->acceptor->close();
    impl_->acceptor.reset();
    for (auto& s : impl_->sessions) s->drop();
    impl_->sessions.clear();
  });
}

// listen() reuses the stored port, so clients can reconnect to the URL they had before stop().
void ScriptServer::start() {
  impl_->onIo([&] { impl_->listen(); });
}

void ScriptServer::setOptions(const Options& options) {
  std::lock_guard lock(impl_->mutex);
  impl_->options = options;
}

// Each accessor returns a copy taken under the lock, so callers never see the I/O thread's
// containers change under them.
std::vector<std::string> ScriptServer::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::vector<ScriptServer::Handshake> ScriptServer::handshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->handshakes;
}

ScriptServer::Stats ScriptServer::stats() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stats;
}

// Sends to every session on the I/O thread; sessions that are closed or were silenced skip the
// message.
void ScriptServer::sendText(const std::string& text) {
  impl_->forEachSession([&](SessionBase& s) { s.sendText(text, false); });
}
void ScriptServer::sendBinary(const std::string& bytes) {
  impl_->forEachSession([&](SessionBase& s) { s.sendText(bytes, true); });
}
void ScriptServer::close(uint16_t code) {
  impl_->forEachSession([&](SessionBase& s) { s.close(code); });
}
void ScriptServer::drop() {
  impl_->forEachSession([](SessionBase& s) { s.drop(); });
}

// Checks the condition every 2 ms and returns false only once a check fails after the deadline, so
// the condition is always tried at least once.
bool ScriptServer::waitUntil(const std::function<bool()>& condition,
                             std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace quonserver::testing
