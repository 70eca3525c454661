// The client side of connection management: a factory that makes one session object
// per connection and hears of failed and lost connections, the connector that (re)starts
// attempts for it, and connectWS, which starts the first one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "quonserver/push/wamp_cra_client_protocol.h"
#include "quonserver/push/websocket_connection.h"
#include "quonserver/push/websocket_url.h"

namespace quonserver::push {

// Why a connection failed or ended, in words.
class Reason {
 public:
  explicit Reason(std::string text) : text_(std::move(text)) {}
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

class Connector;

class WampClientFactory {
 public:
  // Throws std::invalid_argument when `url` is not a usable ws:// or wss:// address.
  WampClientFactory(const PushContext& context, const std::string& url);
  virtual ~WampClientFactory() = default;

  const WebSocketUrl& url() const { return url_; }
  const PushContext& context() const { return context_; }

  // Makes the session object of each new connection.
  ProtocolMaker protocol;

  // An attempt ended before a TCP connection stood.
  virtual void clientConnectionFailed(const std::shared_ptr<Connector>& connector,
                                      const Reason& reason);
  // A connection that had reached TCP ended, at any later step and for any cause.
  virtual void clientConnectionLost(const std::shared_ptr<Connector>& connector,
                                    const Reason& reason);

 private:
  PushContext context_;
  WebSocketUrl url_;
};

class Connector : public ConnectionObserver, public std::enable_shared_from_this<Connector> {
 public:
  enum class State { disconnected, connecting, connected };

  explicit Connector(std::shared_ptr<WampClientFactory> factory);
  ~Connector() override;

  // Starts a new attempt with the same factory. Throws std::logic_error while an attempt
  // or a connection is under way.
  void connect();
  // Drops the connection or the attempt under way; the factory hears of it as usual.
  void disconnect();

  State state() const { return state_; }
  WampClientFactory& factory() { return *factory_; }
  // The session of the open connection, or null.
  WampCraClientProtocol* protocol() { return protocol_.get(); }

 private:
  void connectionFailed(const std::string& reason) override;
  void connectionOpen(WampTransport& transport) override;
  void textReceived(std::string_view text) override;
  void binaryReceived() override;
  void connectionLost(const std::string& reason) override;
  template <class F>
  void notify(const char* what, F&& f);

  std::shared_ptr<WampClientFactory> factory_;
  std::shared_ptr<WebSocketConnection> connection_;
  std::unique_ptr<WampCraClientProtocol> protocol_;
  State state_ = State::disconnected;
};

// Starts connecting `factory` (on the reactor; nothing happens before it runs) and
// returns the connector, which keeps the factory alive.
std::shared_ptr<Connector> connectWS(std::shared_ptr<WampClientFactory> factory);

}  // namespace quonserver::push
