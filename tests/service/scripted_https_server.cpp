// SPDX-License-Identifier: Apache-2.0
// Beast over Asio coroutines, one I/O thread; each connection serves requests until the
// client closes it, so connection reuse is visible.
#include "tests/service/scripted_https_server.h"

#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "tools/sandbox/certificates.h"

namespace quonserver::service::wire {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

std::string gzipCompress(const std::string& data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

}  // namespace

TestPki::TestPki(std::vector<std::string> dnsNames, std::vector<std::string> ipAddresses) {
  std::random_device rd;
  folder_ = std::filesystem::temp_directory_path() /
            ("quon-service-test-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(folder_);
  auto ca = sandbox::makeCertificateAuthority("quonserver service test CA");
  auto server = sandbox::makeServerCertificate(ca, dnsNames, ipAddresses);
  certificatePem_ = server.certificatePem;
  keyPem_ = server.privateKeyPem;
  caFile_ = folder_ / "ca.pem";
  std::ofstream(caFile_) << ca.certificatePem;
}

TestPki::~TestPki() {
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

struct ScriptedHttpsServer::Impl {
  asio::io_context ioc;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  Script script;
  mutable std::mutex mutex;
  std::vector<ReceivedRequest> received;
  std::atomic<int> connections{0};
  unsigned short port = 0;
  std::thread thread;

  asio::awaitable<void> serve(tcp::socket socket, int connection) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
    try {
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      beast::flat_buffer buffer;
      for (;;) {
        http::request<http::string_body> request;
        co_await http::async_read(stream, buffer, request, asio::use_awaitable);
        ReceivedRequest got;
        got.method = std::string(request.method_string());
        got.target = std::string(request.target());
        for (const auto& field : request) {
          std::string name(field.name_string());
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          got.headers[name] = std::string(field.value());
        }
        got.body = request.body();
        got.connection = connection;
        {
          std::lock_guard lock(mutex);
          received.push_back(got);
        }
        ScriptedReply reply = script(got);
        if (reply.stall) {
          asio::steady_timer forever(ioc, std::chrono::hours(1));
          co_await forever.async_wait(asio::use_awaitable);
          co_return;
        }
        if (reply.pieces) {
          co_await streamReply(stream, reply, request.version());
          continue;
        }
        if (reply.trickle.count() > 0 || reply.headersAfter.count() > 0 ||
            reply.bodyAfter.count() > 0) {
          co_await trickleReply(stream, reply, request.version());
          continue;
        }
        http::response<http::string_body> response{static_cast<http::status>(reply.status),
                                                   request.version()};
        for (const auto& [name, value] : reply.headers) response.set(name, value);
        if (reply.gzip) {
          response.set(http::field::content_encoding, "gzip");
          response.body() = gzipCompress(reply.body);
        } else {
          response.body() = std::move(reply.body);
        }
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        co_await http::async_write(stream, response, asio::use_awaitable);
        if (!request.keep_alive() || reply.closeAfter) break;
      }
    } catch (const std::exception&) {
      // The client went away or the test stopped the server: nothing to report.
    }
  }

  asio::awaitable<void> trickleReply(beast::ssl_stream<beast::tcp_stream>& stream,
                                     const ScriptedReply& reply, unsigned version) {
    if (reply.headersAfter.count() > 0) {
      asio::steady_timer pause(ioc, reply.headersAfter);
      co_await pause.async_wait(asio::use_awaitable);
    }
    http::response<http::empty_body> head{static_cast<http::status>(reply.status), version};
    for (const auto& [name, value] : reply.headers) head.set(name, value);
    head.content_length(reply.body.size());
    http::response_serializer<http::empty_body> serializer{head};
    co_await http::async_write_header(stream, serializer, asio::use_awaitable);
    // The body in 8 pieces trickle apart, or whole after bodyAfter.
    const std::size_t pieces = reply.trickle.count() > 0 ? 8 : 1;
    const std::size_t piece = std::max<std::size_t>(1, (reply.body.size() + pieces - 1) / pieces);
    for (std::size_t at = 0; at < reply.body.size(); at += piece) {
      asio::steady_timer pause(ioc, reply.trickle.count() > 0 ? reply.trickle : reply.bodyAfter);
      co_await pause.async_wait(asio::use_awaitable);
      co_await asio::async_write(
          stream, asio::buffer(reply.body.data() + at, std::min(piece, reply.body.size() - at)),
          asio::use_awaitable);
    }
  }

  asio::awaitable<void> streamReply(beast::ssl_stream<beast::tcp_stream>& stream,
                                    const ScriptedReply& reply, unsigned version) {
    http::response<http::empty_body> head{static_cast<http::status>(reply.status), version};
    for (const auto& [name, value] : reply.headers) head.set(name, value);
    head.chunked(true);
    http::response_serializer<http::empty_body> serializer{head};
    co_await http::async_write_header(stream, serializer, asio::use_awaitable);
    for (std::size_t n = 0;; ++n) {
      const std::string piece = reply.pieces(n);
      if (piece.empty()) break;
      co_await asio::async_write(stream, http::make_chunk(asio::buffer(piece)),
                                 asio::use_awaitable);
    }
    co_await asio::async_write(stream, http::make_chunk_last(), asio::use_awaitable);
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(ioc, serve(std::move(socket), ++connections), asio::detached);
    }
  }
};

ScriptedHttpsServer::ScriptedHttpsServer(const TestPki& pki, Script script)
    : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  impl_->tls.use_certificate_chain(asio::buffer(pki.certificatePem()));
  impl_->tls.use_private_key(asio::buffer(pki.keyPem()), asio::ssl::context::pem);
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->ioc, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

ScriptedHttpsServer::~ScriptedHttpsServer() {
  impl_->ioc.stop();
  impl_->thread.join();
}

unsigned short ScriptedHttpsServer::port() const {
  return impl_->port;
}

std::string ScriptedHttpsServer::url() const {
  return "https://127.0.0.1:" + std::to_string(port());
}

std::string ScriptedHttpsServer::localhostUrl() const {
  return "https://localhost:" + std::to_string(port());
}

std::vector<ReceivedRequest> ScriptedHttpsServer::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

int ScriptedHttpsServer::connections() const {
  return impl_->connections.load();
}

unsigned short closedPort() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();  // closed again when the acceptor goes
}

}  // namespace quonserver::service::wire
