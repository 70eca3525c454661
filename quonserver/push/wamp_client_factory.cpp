// Connection management for WAMP client sessions.
#include "quonserver/push/wamp_client_factory.h"

#include <stdexcept>

namespace quonserver::push {

// The default maker builds a plain WampCraClientProtocol; PubSubClientFactory replaces it in its
// own constructor.
WampClientFactory::WampClientFactory(const PushContext& context, const std::string& url)
    : context_(context), url_(parseWebSocketUrl(url)) {
  protocol = protocolOf<WampCraClientProtocol>();
}

// The base handlers do nothing, so a plain factory never starts another attempt itself.
void WampClientFactory::clientConnectionFailed(const std::shared_ptr<Connector>&, const Reason&) {}

void WampClientFactory::clientConnectionLost(const std::shared_ptr<Connector>&, const Reason&) {}

Connector::Connector(std::shared_ptr<WampClientFactory> factory) : factory_(std::move(factory)) {}

// The connection holds only a weak reference to the connector, so the connector's end does not end
// the connection by itself; hence the abort.
Connector::~Connector() {
  if (connection_) connection_->abort("connector destroyed");
}

// weak_from_this needs the connector to be owned by a shared_ptr already, as connectWS arranges.
void Connector::connect() {
  if (state_ != State::disconnected)
    throw std::logic_error("connect to " + factory_->url().shown + ": already connecting");
  state_ = State::connecting;
  connection_ = WebSocketConnection::open(factory_->context(), factory_->url(), weak_from_this());
}

void Connector::disconnect() {
  if (connection_) connection_->abort("disconnected by the relay");
}

// The factory's handlers run on the reactor; an exception from them ends the handler
// only, as the network layer would have it: it is logged and the loop goes on.
template <class F>
void Connector::notify(const char* what, F&& f) {
  // A throwing handler is caught here, so it never unwinds into the connection's code.
  try {
    f();
  } catch (...) {
    factory_->context().logger->exception("Unhandled error in %s", what);
  }
}

void Connector::connectionFailed(const std::string& reason) {
  state_ = State::disconnected;
  connection_.reset();
  // self keeps the connector alive through the factory call, which may drop the last other
  // reference.
  auto self = shared_from_this();
  notify("clientConnectionFailed", [&] { factory_->clientConnectionFailed(self, Reason(reason)); });
}

void Connector::connectionOpen(WampTransport& transport) {
  state_ = State::connected;
  notify("buildProtocol", [&] {
    // If the maker throws, protocol_ stays null and the check below aborts the connection.
    protocol_ = factory_->protocol(factory_->context());
    protocol_->connectionMade(transport);
  });
  if (!protocol_) transport.abort("no session object for the connection");
}

void Connector::textReceived(std::string_view text) {
  // Frames that arrive with no session are dropped.
  if (protocol_) protocol_->textMessageReceived(text);
}

void Connector::binaryReceived() {
  if (protocol_) protocol_->binaryMessageReceived();
}

void Connector::connectionLost(const std::string& reason) {
  state_ = State::disconnected;
  auto self = shared_from_this();
  // The session hears of the loss and is destroyed before the factory is told, so a retry started
  // from the handler meets a connector with no session.
  if (protocol_) {
    protocol_->connectionLost();
    protocol_.reset();
  }
  // state_ and connection_ are both cleared before the factory handler runs, so a connect called
  // from it passes the state check and opens a new connection.
  connection_.reset();
  notify("clientConnectionLost", [&] { factory_->clientConnectionLost(self, Reason(reason)); });
}

// connect runs after make_shared, because weak_from_this would still be empty inside the
// constructor.
std::shared_ptr<Connector> connectWS(std::shared_ptr<WampClientFactory> factory) {
  auto connector = std::make_shared<Connector>(std::move(factory));
  connector->connect();
  return connector;
}

}  // namespace quonserver::push
