// SPDX-License-Identifier: Apache-2.0
// The scripted WebSocket server: the sandbox's own listener and WebSocket session, with a
// WebsocketService that follows the script instead of the broker. One I/O thread.
#include "tests/support/script_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <future>
#include <mutex>
#include <thread>

#include "tests/support/child_process.h"
#include "tools/sandbox/servers.h"

namespace quonserver::testing {

namespace asio = boost::asio;
using sandbox::WampPeer;
using sandbox::WebsocketService;

namespace {

// The cast to unsigned char keeps each byte in the range std::tolower accepts; the handshake
// headers are stored under these lower-case names so tests can look them up without caring about
// case.
std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The anonymous WAMP-CRA answers of the script: accept, refuse one step, or stay silent.
nlohmann::json answerTo(const std::string& text, ScriptServer::Cra cra) {
  using Cra = ScriptServer::Cra;
  // Parsing without exceptions turns bad JSON into a discarded value, which is not an array, so it
  // gets no reply. A WAMP v1 CALL is [2, callId, procUri, ...]; 3 answers it with a result and 4
  // with an error, and any procedure other than the two handled here gets the error below.
  auto m = nlohmann::json::parse(text, nullptr, false);
  if (!m.is_array() || m.size() < 3 || m[0] != 2 || cra == Cra::ignore) return nullptr;
  const auto& id = m[1];
  const std::string proc = m[2].is_string() ? m[2].get<std::string>() : "";
  if (proc == sandbox::WampBroker::kAuthReq) {
    return cra == Cra::refuseAuthreq
               ? nlohmann::json{4, id, "http://api.wamp.ws/error#anonymous-auth-forbidden",
                                "authentication as anonymous forbidden"}
               : nlohmann::json{3, id, nullptr};
  }
  if (proc == sandbox::WampBroker::kAuth) {
    return cra == Cra::refuseAuth
               ? nlohmann::json{4, id, "http://api.wamp.ws/error#invalid-signature",
                                "signature for authentication request is invalid"}
               : nlohmann::json{
                     3,
                     id,
                     {{"pubsub", nlohmann::json::array()}, {"rpc", nlohmann::json::array()}}};
  }
  return {4, id, "http://api.wamp.ws/error#NoSuchRPCEndpoint", "no such procedure"};
}

}  // namespace

// Follows the script and records what happens; the counters are read from the test's thread.
class ScriptService : public WebsocketService {
 public:
  void accepted() override {
    std::lock_guard lock(mutex);
    ++stats.accepted;
  }

  // The handshake is recorded before the refusal check, so a refused upgrade still shows in
  // handshakes(); status 0 accepts with the configured subprotocol.
  Answer upgrade(const Upgrade& request) override {
    std::lock_guard lock(mutex);
    ScriptServer::Handshake h;
    h.target = request.target;
    for (const auto& [name, value] : request.headers) h.headers[lowerCase(name)] = value;
    handshakes.push_back(std::move(h));
    if (options.refuseStatus != 0) return {options.refuseStatus, "refused\n", {}};
    return {0, {}, options.subprotocol};
  }

  // Options are copied under the lock, but peers is touched outside it because only the I/O thread
  // uses it. Ids come from a counter that never resets, so after a reconnect the sessions are "1",
  // "2" and so on, never reused.
  std::string open(WampPeer& peer) override {
    std::optional<std::string> welcome;
    std::string id;
    {
      std::lock_guard lock(mutex);
      ++stats.handshakes;
      ++stats.open;
      id = std::to_string(++opened);
      welcome = options.welcome;
    }
    peers[id] = &peer;
    if (welcome) peer.sendText(*welcome);
    return id;
  }

  // The script settings are copied under the lock and the reply is sent after releasing it. A text
  // starting "[5," is a WAMP v1 SUBSCRIBE; the session is frozen only after its reply has gone
  // out.
  void message(const std::string& session, std::string_view text) override {
    ScriptServer::Cra cra;
    bool silence;
    {
      std::lock_guard lock(mutex);
      received.emplace_back(text);
      cra = options.cra;
      silence = options.silentAfterSubscribe && text.starts_with("[5,");
    }
    auto peer = peers.find(session);
    if (peer == peers.end()) return;  // read before stop() dropped it
    if (auto reply = answerTo(std::string(text), cra); !reply.is_null())
      peer->second->sendText(reply.dump());
    if (silence) peer->second->freeze();  // stops reading: pings and closes go unanswered
  }

  void binaryMessage(const std::string&) override {}

  void ping(const std::string&) override {
    std::lock_guard lock(mutex);
    ++stats.pingsSeen;
  }

  // The peer is dropped from the map before the counters change, so forEachPeer no longer reaches
  // a closed session.
  void closed(const std::string& session, std::optional<uint16_t> closeCode) override {
    peers.erase(session);
    std::lock_guard lock(mutex);
    --stats.open;
    if (closeCode) stats.closeCodesReceived.push_back(*closeCode);
  }

  mutable std::mutex mutex;
  ScriptServer::Options options;
  std::vector<std::string> received;
  std::vector<ScriptServer::Handshake> handshakes;
  ScriptServer::Stats stats;
  std::size_t opened = 0;
  std::map<std::string, WampPeer*> peers;  // I/O thread only; open and frozen sessions
};

// Member order sets destruction order: tls and service are built before io and destroyed after it.
struct ScriptServer::Impl {
  // Declared before the I/O context: sessions still pending when it goes report to them.
  asio::ssl::context tls{asio::ssl::context::tls_server};
  ScriptService service;
  // The hint of 1 matches the single thread that runs this context.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
  std::unique_ptr<sandbox::ServerContext> context;
  std::shared_ptr<sandbox::Listener> listener;
  std::thread thread;
  bool secure = false;
  uint16_t port = 0;

  // With port 0 the listener binds a free port; storing the bound port back lets start() after
  // stop() listen on the same port again.
  void listen() {
    listener = std::make_shared<sandbox::Listener>(
        *context, secure ? sandbox::ListenerKind::wss : sandbox::ListenerKind::ws,
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    port = listener->port();
    listener->run();
  }

  // Posts f to the I/O thread and blocks until it has run, which is why capturing by reference is
  // fine; calling it from the I/O thread itself would wait forever.
  template <class F>
  void onIo(F f) {
    std::promise<void> done;
    asio::post(*io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
  template <class F>
  void forEachPeer(F f) {
    onIo([&] {
      auto peers = service.peers;  // a peer may leave while it is being handled
      for (auto& [id, peer] : peers) f(*peer);
    });
  }
};

// The first listen runs here, before the I/O thread starts; the work guard keeps run() from
// returning while nothing is pending, for example between stop() and start().
ScriptServer::ScriptServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->service.options = options;
  impl_->port = options.port;
  impl_->secure = options.tls.has_value();
  if (options.tls) {
    impl_->tls.use_certificate_chain(asio::buffer(options.tls->certificatePem));
    impl_->tls.use_private_key(asio::buffer(options.tls->privateKeyPem), asio::ssl::context::pem);
  }
  impl_->context.reset(
      new sandbox::ServerContext{*impl_->io, impl_->tls, impl_->service, {}, {}, {}});
  impl_->listen();
  impl_->thread = std::thread([impl = impl_.get()] {
    auto work = asio::make_work_guard(*impl->io);
    impl->io->run();
  });
}

// Connections are torn down on the I/O thread first, then the loop is stopped and joined, so the
// resets below race with no handler.
ScriptServer::~ScriptServer() {
  stop();
  impl_->io->stop();
  impl_->thread.join();
  impl_->listener.reset();
  impl_->io.reset();  // destroys what was still pending, while the context it refers to lives
  impl_->context.reset();
}

uint16_t ScriptServer::port() const {
  return impl_->port;
}

std::string ScriptServer::url(const std::string& host) const {
  return std::string(impl_->secure ? "wss://" : "ws://") + host + ":" + std::to_string(port()) +
         "/ws";
}

// Peers are dropped and the map cleared before closeAll, so later callbacks for them find nothing
// to answer.
void ScriptServer::stop() {
  impl_->onIo([&] {
    if (impl_->listener) impl_->listener->close();
    impl_->listener.reset();
    for (auto& [id, peer] : impl_->service.peers) peer->drop();
    impl_->service.peers.clear();
    impl_->context->connections.closeAll();
  });
}

void ScriptServer::start() {
  impl_->onIo([&] { impl_->listen(); });
}

// tls and port are read only by the constructor, so the listener does not pick them up from here;
// the other options apply from the next handshake or message.
void ScriptServer::setOptions(const Options& options) {
  std::lock_guard lock(impl_->service.mutex);
  impl_->service.options = options;
}

std::vector<std::string> ScriptServer::received() const {
  std::lock_guard lock(impl_->service.mutex);
  return impl_->service.received;
}

std::vector<ScriptServer::Handshake> ScriptServer::handshakes() const {
  std::lock_guard lock(impl_->service.mutex);
  return impl_->service.handshakes;
}

ScriptServer::Stats ScriptServer::stats() const {
  std::lock_guard lock(impl_->service.mutex);
  return impl_->service.stats;
}

// Each of these returns once its call has run for every peer open at that moment on the I/O
// thread.
void ScriptServer::sendText(const std::string& text) {
  impl_->forEachPeer([&](WampPeer& p) { p.sendText(text); });
}
void ScriptServer::sendBinary(const std::string& bytes) {
  impl_->forEachPeer([&](WampPeer& p) { p.sendBinary(bytes); });
}
void ScriptServer::close(uint16_t code) {
  impl_->forEachPeer([&](WampPeer& p) { p.close(code, ""); });
}
void ScriptServer::drop() {
  impl_->forEachPeer([](WampPeer& p) { p.drop(); });
}

// Delegates to eventually from the child-process test support.
bool ScriptServer::waitUntil(const std::function<bool()>& condition,
                             std::chrono::milliseconds limit) {
  return eventually(condition, limit);
}

}  // namespace quonserver::testing
