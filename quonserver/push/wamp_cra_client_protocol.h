// One WAMP version 1 client session over one connection: WELCOME, calls with their
// deferred results, prefixes, anonymous challenge-response authentication, and
// subscriptions with their event dispatch. Subclasses hook in at onSessionOpen.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>

#include "quonserver/push/deferred.h"
#include "quonserver/push/push_context.h"
#include "quonserver/push/wamp_message.h"
#include "quonserver/push/wamp_transport.h"

namespace quonserver::push {

inline constexpr const char* authreqProcedure = "http://api.wamp.ws/procedure#authreq";
inline constexpr const char* authProcedure = "http://api.wamp.ws/procedure#auth";

class WampCraClientProtocol {
 public:
  using EventHandler = std::function<void(const std::string& topicUri, const nlohmann::json&)>;

  explicit WampCraClientProtocol(const PushContext& context) : context_(context) {}
  virtual ~WampCraClientProtocol();
  WampCraClientProtocol(const WampCraClientProtocol&) = delete;
  WampCraClientProtocol& operator=(const WampCraClientProtocol&) = delete;

  // Called by the connection, on the reactor thread. The transport outlives the session
  // until connectionLost.
  void connectionMade(WampTransport& transport);
  void textMessageReceived(std::string_view text);
  void binaryMessageReceived();
  // Pending calls are abandoned: their Deferreds never fire.
  void connectionLost();

  // Runs when the server's WELCOME has arrived.
  virtual void onSessionOpen() {}

  // Sends CALL with a fresh call ID; `args` is an array of arguments. The result fires
  // on CALLRESULT or CALLERROR; no answer within the call deadline drops the connection.
  Deferred call(const std::string& procUri, const nlohmann::json& args);
  // Registers and announces a prefix; defining one twice throws std::invalid_argument.
  void prefix(const std::string& prefix, const std::string& uri);
  // "prefix:rest" with a known prefix becomes uri + rest; anything else is returned as is.
  std::string resolveCurie(const std::string& curieOrUri) const;
  // The anonymous challenge-response exchange: authreq, then auth with no signature.
  // Fires with auth's result, or with the first refusal.
  Deferred authenticate();
  // Sends SUBSCRIBE with the topic as given (once per expanded URI) and routes EVENTs
  // for the expanded URI to `handler`; subscribing again replaces the handler.
  void subscribe(const std::string& topicUri, EventHandler handler);

  bool sessionOpen() const { return welcomed_; }
  const std::string& sessionId() const { return sessionId_; }
  const std::string& serverIdent() const { return serverIdent_; }

 private:
  struct PendingCall {
    Deferred deferred;
    DelayedCall deadline;
  };
  void handle(WelcomeMessage& m);
  void handle(CallResultMessage& m);
  void handle(CallErrorMessage& m);
  void handle(EventMessage& m);
  void handle(ServerCallMessage& m);
  void violation(const std::string& what);
  void cancelTimers();
  std::string newCallId();

  PushContext context_;
  WampTransport* transport_ = nullptr;
  bool welcomed_ = false;
  std::string sessionId_;
  std::string serverIdent_;
  DelayedCall welcomeDeadline_;
  std::map<std::string, PendingCall> calls_;
  std::map<std::string, std::string> prefixes_;
  std::map<std::string, EventHandler> handlers_;
  std::mt19937_64 random_{std::random_device{}()};
};

// Builds a session object for each new connection of a factory.
using ProtocolMaker = std::function<std::unique_ptr<WampCraClientProtocol>(const PushContext&)>;

template <class P>
ProtocolMaker protocolOf() {
  return [](const PushContext& context) { return std::make_unique<P>(context); };
}

}  // namespace quonserver::push
