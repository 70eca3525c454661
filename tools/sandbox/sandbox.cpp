// SPDX-License-Identifier: Apache-2.0
// Wiring of the sandbox: certificates in the state folder, the four listeners, the I/O
// thread, and the thread-safe public methods (work that touches connections or the broker
// is handed to the I/O thread).
#include "tools/sandbox/sandbox.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <future>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>

#include <stdlib.h>

#include "tools/sandbox/admin_api.h"
#include "tools/sandbox/broker_service.h"
#include "tools/sandbox/certificates.h"
#include "tools/sandbox/fault_switches.h"
#include "tools/sandbox/files.h"
#include "tools/sandbox/job_store.h"
#include "tools/sandbox/rest_service.h"
#include "tools/sandbox/servers.h"
#include "tools/sandbox/wamp_broker.h"

namespace quonserver::sandbox {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Loads the CA and the server certificate from `dir`, generating whatever is missing.
CertificateAndKey loadOrCreateCertificates(const fs::path& dir) {
  const fs::path caCert = dir / "ca.pem", caKey = dir / "ca-key.pem";
  const fs::path serverCert = dir / "server.pem", serverKey = dir / "server-key.pem";
  CertificateAndKey ca;
  // A new CA forces a new server certificate even if one exists, because the old one was signed by
  // a different CA.
  bool newCa = !fs::exists(caCert) || !fs::exists(caKey);
  if (newCa) {
    ca = makeCertificateAuthority("quonserver sandbox CA");
    writeFile(caKey, ca.privateKeyPem, true);
    writeFile(caCert, ca.certificatePem, false);
  } else {
    ca = {readFile(caCert), readFile(caKey)};
  }
  if (newCa || !fs::exists(serverCert) || !fs::exists(serverKey)) {
    CertificateAndKey server = makeServerCertificate(ca, {"localhost"}, {"127.0.0.1", "::1"});
    writeFile(serverKey, server.privateKeyPem, true);
    writeFile(serverCert, server.certificatePem, false);
    return server;
  }
  return {readFile(serverCert), readFile(serverKey)};
}

std::string urlHost(const std::string& host) {
  if (host.empty() || host == "0.0.0.0") return "127.0.0.1";
  if (host == "::") return "[::1]";
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  return host;
}

}  // namespace

struct Sandbox::Impl {
  // Members are built in declaration order, not initialiser order. rest takes references to
  // options, faults, jobStore and clock, all declared above it, and websocket takes broker, also
  // declared above it. Without options.clock, the system clock is used.
  explicit Impl(Options o)
      : options(std::move(o)),
        clock(options.clock ? options.clock : [] { return std::chrono::system_clock::now(); }),
        rest(options, faults, jobStore, clock),
        broker(faults),
        websocket(faults, broker) {}

  template <class F>
  auto runOnIo(F&& f) -> decltype(f()) {
    // The function runs directly when nothing is running or when the caller is already on the I/O
    // thread, where waiting on a posted task would block forever. Otherwise the caller blocks
    // until the I/O thread has run it. The task on the caller's stack outlives the posted lambda
    // because of that wait. Exceptions from `f` are rethrown by get().
    if (!running || ioc->get_executor().running_in_this_thread()) return f();
    std::packaged_task<decltype(f())()> task(std::forward<F>(f));
    auto result = task.get_future();
    asio::post(*ioc, [&task] { task(); });
    return result.get();
  }

  void armDropTimer() {
    // Each arm bumps the generation. A handler from an earlier arm that is already queued sees the
    // mismatch and does nothing. Before start() there is no timer, and arming stops here.
    ++dropGeneration;
    if (!dropTimer) return;
    dropTimer->cancel();
    auto interval = faults.get().dropInterval;
    // An interval of 0 leaves the timer cancelled. Otherwise each expiry drops every connection
    // and arms again, which repeats the drop at that interval.
    if (interval.count() == 0) return;
    dropTimer->expires_after(interval);
    dropTimer->async_wait([this, generation = dropGeneration](boost::system::error_code ec) {
      if (ec || generation != dropGeneration) return;
      broker.dropAll();
      armDropTimer();
    });
  }

  std::string url(const char* scheme, uint16_t port) const {
    return std::string(scheme) + "://" + urlHost(options.host) + ":" + std::to_string(port);
  }

  Options options;
  Clock clock;
  FaultSwitches faults;
  JobStore jobStore;
  RestService rest;
  WampBroker broker;
  BrokerService websocket;
  fs::path stateDir;
  // Set only when start() made a temporary folder. Only such a folder is deleted by the
  // destructor.
  bool ownStateDir = false;
  std::atomic<bool> running{false};
  uint16_t httpsPort = 0, wsPort = 0, wssPort = 0, adminPort = 0;

  std::unique_ptr<asio::io_context> ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<ServerContext> context;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::optional<asio::steady_timer> dropTimer;
  unsigned dropGeneration = 0;
  std::thread thread;
};

Sandbox::Sandbox(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Sandbox::~Sandbox() {
  // Stopping first keeps the I/O thread from running while the folder is removed.
  stop();
  if (impl_->ownStateDir) {
    std::error_code ignored;
    fs::remove_all(impl_->stateDir, ignored);
  }
}

void Sandbox::start() {
  Impl& d = *impl_;
  if (d.running) return;

  // A folder chosen by an earlier start() is kept, so a restart reuses the same folder and
  // certificates.
  if (d.stateDir.empty()) {
    if (d.options.stateDir.empty()) {
      std::string pattern = (fs::temp_directory_path() / "quon-sandbox-XXXXXX").string();
      // mkdtemp replaces the trailing XXXXXX in the buffer itself, which is why the pattern is
      // passed as a writable string.
      if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a folder in " + pattern);
      d.stateDir = pattern;
      d.ownStateDir = true;
    } else {
      d.stateDir = d.options.stateDir;
    }
  }
  std::error_code ec;
  if (!fs::exists(d.stateDir)) {
    fs::create_directories(d.stateDir, ec);
    if (ec)
      throw std::runtime_error("cannot create state folder " + d.stateDir.string() + ": " +
                               ec.message());
    // A failure to set permissions is not reported, because ec is not checked afterwards.
    fs::permissions(d.stateDir, fs::perms::owner_all, ec);  // it holds private keys
  }
  CertificateAndKey server = loadOrCreateCertificates(d.stateDir);

  // The hint of 1 matches the single thread that runs this context.
  d.ioc = std::make_unique<asio::io_context>(1);
  d.tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  // Together these options leave TLS 1.2 and newer as the only protocols.
  d.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
  try {
    d.tls->use_certificate_chain(asio::buffer(server.certificatePem));
    d.tls->use_private_key(asio::buffer(server.privateKeyPem), asio::ssl::context::pem);
  } catch (const std::exception& e) {
    throw std::runtime_error("unusable server certificate in " + d.stateDir.string() + ": " +
                             e.what());
  }
  // The REST handler holds `d` and the admin handler holds `this`. Both must outlive the context,
  // which stop() resets before the Sandbox goes away.
  d.context.reset(new ServerContext{*d.ioc,
                                    *d.tls,
                                    d.websocket,
                                    [&d](const HttpRequest& r) { return d.rest.handle(r); },
                                    [this](const HttpRequest& r) { return handleAdmin(*this, r); },
                                    {}});

  boost::system::error_code addressError;
  auto address = asio::ip::make_address(d.options.host, addressError);
  if (addressError) throw std::runtime_error("invalid listen address \"" + d.options.host + "\"");
  auto listen = [&](ListenerKind kind, uint16_t port) {
    auto l = std::make_shared<Listener>(*d.context, kind, asio::ip::tcp::endpoint(address, port));
    d.listeners.push_back(l);
    // Listener::port() is read back so that a requested port of 0 becomes the port actually bound.
    return l->port();
  };
  try {
    d.httpsPort = listen(ListenerKind::https, d.options.httpsPort);
    d.wsPort = listen(ListenerKind::ws, d.options.wsPort);
    d.wssPort = listen(ListenerKind::wss, d.options.wssPort);
    d.adminPort = listen(ListenerKind::admin, d.options.adminPort);
  } catch (...) {
    // Tearing down the partial setup lets a later start() try again. The context goes before the
    // io_context it refers to.
    d.listeners.clear();
    d.context.reset();
    d.ioc.reset();
    throw;
  }
  // URLs are set only after every bind, because they contain the bound ports.
  d.rest.setUrls(serverUrl(), websocketUrl());
  for (auto& l : d.listeners) l->run();
  d.dropTimer.emplace(*d.ioc);
  d.armDropTimer();

  // The work guard keeps run() from returning while no handler is pending.
  d.work.emplace(d.ioc->get_executor());
  // `running` is set before the thread exists, so runOnIo calls from other threads post from then
  // on.
  d.running = true;
  // After a handler throws, run() is entered again. It returns normally only once stop() has
  // stopped the context.
  d.thread = std::thread([&d] {
    for (;;) {
      try {
        d.ioc->run();
        return;
      } catch (const std::exception& e) {
        // A handler's bug must not take the whole back-end down.
        std::cerr << "quonserver-sandbox: " << e.what() << std::endl;
      }
    }
  });
}

void Sandbox::stop() {
  Impl& d = *impl_;
  if (!d.running) return;
  // Listeners, broker and connections are closed on the I/O thread, which runs their handlers.
  // Bumping the generation voids a drop handler that is already queued.
  d.runOnIo([&d] {
    ++d.dropGeneration;
    d.dropTimer->cancel();
    for (auto& l : d.listeners) l->close();
    d.broker.dropAll();
    d.context->connections.closeAll();
  });
  d.running = false;
  // Releasing the work guard and stopping the context let run() return even with handlers still
  // queued, so join() completes.
  d.work.reset();
  d.ioc->stop();
  d.thread.join();
  // Listeners and the timer hold objects bound to the io_context, so they are destroyed before it.
  d.listeners.clear();
  d.dropTimer.reset();
  d.ioc.reset();  // destroys what was still pending, while the context it refers to lives
  d.context.reset();
  d.tls.reset();
}

uint16_t Sandbox::httpsPort() const {
  return impl_->httpsPort;
}
uint16_t Sandbox::wsPort() const {
  return impl_->wsPort;
}
uint16_t Sandbox::wssPort() const {
  return impl_->wssPort;
}
uint16_t Sandbox::adminPort() const {
  return impl_->adminPort;
}
std::string Sandbox::serverUrl() const {
  return impl_->url("https", impl_->httpsPort);
}
std::string Sandbox::websocketUrl() const {
  return impl_->options.secureWebsocket ? wssUrl() : wsUrl();
}
std::string Sandbox::wsUrl() const {
  return impl_->url("ws", impl_->wsPort);
}
std::string Sandbox::wssUrl() const {
  return impl_->url("wss", impl_->wssPort);
}
std::string Sandbox::adminUrl() const {
  return impl_->url("http", impl_->adminPort);
}
std::string Sandbox::topic() const {
  // The topic is the advertised prefix followed by the push token.
  return impl_->options.topicPrefix + impl_->options.pushToken;
}
fs::path Sandbox::caFile() const {
  // Empty until the first start() has chosen the state folder.
  return impl_->stateDir.empty() ? fs::path{} : impl_->stateDir / "ca.pem";
}
const Options& Sandbox::options() const {
  return impl_->options;
}

std::string Sandbox::addJob(std::string document) {
  Impl& d = *impl_;
  // The job is stored before the event is published, so a subscriber reacting to the event already
  // finds it pending. The publish result is discarded.
  std::string id = d.jobStore.add(std::move(document));
  nlohmann::json event = {{"id", id}, {"href", d.rest.hrefFor(id)}};
  d.runOnIo([&] { return d.broker.publish(topic(), event); });
  return id;
}

std::vector<JobInfo> Sandbox::jobs() const {
  std::vector<JobInfo> all = impl_->jobStore.all();
  // JobStore leaves href empty. It is filled here with the REST service's relative or absolute
  // form.
  for (auto& job : all) job.href = impl_->rest.hrefFor(job.id);
  return all;
}

std::vector<std::string> Sandbox::accessTokens() const {
  return impl_->rest.accessTokens();
}

std::vector<RequestEntry> Sandbox::requests() const {
  return impl_->rest.requests();
}
void Sandbox::clearRequests() {
  impl_->rest.clearRequests();
}

std::size_t Sandbox::publish() {
  Impl& d = *impl_;
  // The event carries only the number of pending jobs. The value broker.publish returns is passed
  // through.
  nlohmann::json event = {{"pending", d.jobStore.pendingIds().size()}};
  return d.runOnIo([&] { return d.broker.publish(topic(), event); });
}

void Sandbox::setFaults(const Faults& faults) {
  Impl& d = *impl_;
  // The previous switches are kept so that only changes act. The broker is frozen only on the
  // off-to-on transition of `silent`. The drop timer is re-armed only when its interval changes.
  Faults old = d.faults.get();
  d.faults.set(faults);
  d.runOnIo([&] {
    if (faults.silent && !old.silent) d.broker.freezeAll();
    if (faults.dropInterval != old.dropInterval) d.armDropTimer();
  });
}

Faults Sandbox::faults() const {
  return impl_->faults.get();
}

void Sandbox::dropWebsockets() {
  // The broker's state belongs to the I/O thread, so this and wampStats() go through runOnIo.
  impl_->runOnIo([this] { impl_->broker.dropAll(); });
}

WampStats Sandbox::wampStats() const {
  return impl_->runOnIo([this] { return impl_->broker.stats(); });
}

}  // namespace quonserver::sandbox
