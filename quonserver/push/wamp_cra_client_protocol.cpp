// The client side of a WAMP version 1 session.
#include "quonserver/push/wamp_cra_client_protocol.h"

#include <fmt/format.h>

#include <exception>
#include <stdexcept>

#include "quonserver/push/push_timeouts.h"

namespace quonserver::push {

using nlohmann::json;

// Cancels the WELCOME deadline and every pending call's deadline, so no timer whose lambda
// captures this can run after the object is gone.
WampCraClientProtocol::~WampCraClientProtocol() {
  cancelTimers();
}

void WampCraClientProtocol::connectionMade(WampTransport& transport) {
  transport_ = &transport;
  const double limit = context_.timeouts.welcome;
  // If no WELCOME arrives within context_.timeouts.welcome seconds, the connection is aborted. The
  // transport promises that connectionLost comes on a later reactor turn, so transport_ is still
  // set when this lambda runs.
  welcomeDeadline_ = context_.reactor.callLater(limit, [this, limit] {
    context_.logger->debug("No WELCOME within %g s; dropping the connection", limit);
    transport_->abort(fmt::format("no WELCOME within {:g} s", limit));
  });
}

void WampCraClientProtocol::textMessageReceived(std::string_view text) {
  // After connectionLost has cleared transport_, late messages are dropped without parsing.
  if (transport_ == nullptr) return;
  ServerMessage message;
  try {
    // A malformed message is reported through violation, which aborts the connection, and nothing
    // is dispatched.
    message = parseServerMessage(text);
  } catch (const ProtocolViolation& e) {
    violation(e.what());
    return;
  }
  try {
    // The visit picks the handle overload for the parsed alternative. Exceptions from
    // onSessionOpen or from callbacks fired on a Deferred surface here, because those run inside
    // handle.
    std::visit([this](auto& m) { handle(m); }, message);
  } catch (...) {
    // A hook of the application failed: the session cannot be trusted any more.
    context_.logger->exception("Unhandled error in the WAMP session; dropping the connection");
    if (transport_ != nullptr) transport_->abort("error in a session callback");
  }
}

void WampCraClientProtocol::binaryMessageReceived() {
  // A binary frame breaks WAMP version 1 and drops the connection, but only while one is attached.
  if (transport_ != nullptr) violation("binary message");
}

void WampCraClientProtocol::connectionLost() {
  // Timers are cancelled before calls_ is cleared, because the call deadlines live in the map
  // entries. The pending Deferreds are destroyed without ever firing. A null transport_ makes
  // receives no-ops and makes call, prefix and subscribe throw.
  cancelTimers();
  calls_.clear();
  transport_ = nullptr;
}

void WampCraClientProtocol::violation(const std::string& what) {
  context_.logger->debug("WAMP protocol violation (%s); dropping the connection", what);
  // The caller must have a non-null transport_; both callers check it first.
  transport_->abort("protocol violation: " + what);
}

void WampCraClientProtocol::cancelTimers() {
  welcomeDeadline_.cancel();
  for (auto& [id, call] : calls_) call.deadline.cancel();
}

void WampCraClientProtocol::handle(WelcomeMessage& m) {
  // welcomed_ is never reset, not even by connectionLost, so one object handles at most one
  // session opening.
  if (welcomed_) {
    context_.logger->debug("Second WELCOME ignored (session %s)", m.sessionId);
    return;
  }
  welcomed_ = true;
  welcomeDeadline_.cancel();
  sessionId_ = std::move(m.sessionId);
  serverIdent_ = std::move(m.serverIdent);
  // A missing version (a two-element WELCOME) or version 1 passes silently; any other version is
  // only logged.
  if (m.protocolVersion && *m.protocolVersion != 1)
    context_.logger->debug("Server announces WAMP version %d; going on with version 1",
                           *m.protocolVersion);
  // Runs last, so the subclass already sees sessionOpen(), sessionId() and serverIdent().
  onSessionOpen();
}

void WampCraClientProtocol::handle(CallResultMessage& m) {
  auto it = calls_.find(m.callId);
  if (it == calls_.end()) {
    context_.logger->debug("CALLRESULT for unknown call %s ignored", m.callId);
    return;
  }
  // The Deferred is copied out before the erase destroys its PendingCall. The entry is gone before
  // firing, so a callback that starts new calls no longer finds this ID pending.
  auto deferred = it->second.deferred;
  it->second.deadline.cancel();
  calls_.erase(it);
  deferred.fire(std::move(m.result));
}

void WampCraClientProtocol::handle(CallErrorMessage& m) {
  auto it = calls_.find(m.callId);
  if (it == calls_.end()) {
    context_.logger->debug("CALLERROR for unknown call %s ignored", m.callId);
    return;
  }
  auto deferred = it->second.deferred;
  it->second.deadline.cancel();
  calls_.erase(it);
  // Without a fifth element the details are a null json value, so callbacks always receive a
  // details field.
  deferred.fire(CallFailure{std::move(m.errorUri), std::move(m.errorDesc),
                            m.errorDetails ? std::move(*m.errorDetails) : json()});
}

void WampCraClientProtocol::handle(EventMessage& m) {
  // The topic is expanded with the known prefixes, so it matches the key subscribe stored. For
  // example, with prefix "p" mapped to U, an EVENT for "p:a" reaches the handler subscribed for
  // either "p:a" or U + "a".
  auto topicUri = resolveCurie(m.topicUri);
  auto it = handlers_.find(topicUri);
  if (it == handlers_.end()) {
    context_.logger->debug("EVENT for unsubscribed topic %s dropped", topicUri);
    return;
  }
  auto handler = it->second;  // the handler may subscribe again and replace itself
  handler(topicUri, m.event);
}

void WampCraClientProtocol::handle(ServerCallMessage& m) {
  // No CALLERROR is sent back; the server gets no answer at all.
  context_.logger->debug("CALL %s from the server ignored: this client offers no procedures",
                         m.callId.dump());
}

std::string WampCraClientProtocol::newCallId() {
  // The alphabet has 64 symbols, and 64 divides 2^64, so taking each mt19937_64 draw modulo its
  // size gives every symbol the same chance.
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string id;
  do {
    id.clear();
    for (int i = 0; i < 16; ++i) id += alphabet[random_() % alphabet.size()];
  } while (calls_.count(id) != 0);
  return id;
}

Deferred WampCraClientProtocol::call(const std::string& procUri, const json& args) {
  if (transport_ == nullptr) throw std::logic_error("call " + procUri + ": not connected");
  auto id = newCallId();
  transport_->sendText(encodeCall(id, procUri, args));
  const double limit = context_.timeouts.call;
  auto& pending = calls_.try_emplace(id, PendingCall{Deferred(context_.logger), {}}).first->second;
  // A missed deadline aborts the whole connection instead of failing this one Deferred. That
  // Deferred is then abandoned by connectionLost.
  pending.deadline = context_.reactor.callLater(limit, [this, procUri, limit] {
    context_.logger->debug("No answer to %s within %g s; dropping the connection", procUri, limit);
    transport_->abort(fmt::format("no answer to {} within {:g} s", procUri, limit));
  });
  return pending.deferred;
}

void WampCraClientProtocol::prefix(const std::string& prefix, const std::string& uri) {
  // The duplicate check comes before the connection check, so redefining a prefix throws
  // invalid_argument even while disconnected. prefixes_ survives connectionLost.
  if (prefixes_.count(prefix) != 0)
    throw std::invalid_argument("prefix '" + prefix + "' is already defined");
  if (transport_ == nullptr) throw std::logic_error("prefix " + prefix + ": not connected");
  prefixes_[prefix] = uri;
  transport_->sendText(encodePrefix(prefix, uri));
}

std::string WampCraClientProtocol::resolveCurie(const std::string& curieOrUri) const {
  auto colon = curieOrUri.find(':');
  // Only the first colon counts. A string with no colon, like "abc", or one starting with a colon,
  // like ":x", comes back unchanged; with "p" mapped to U, "p:x:y" becomes U + "x:y".
  if (colon == std::string::npos || colon == 0) return curieOrUri;
  auto it = prefixes_.find(curieOrUri.substr(0, colon));
  if (it == prefixes_.end()) return curieOrUri;
  return it->second + curieOrUri.substr(colon + 1);
}

Deferred WampCraClientProtocol::authenticate() {
  Deferred result(context_.logger);
  // Anonymous: no key and no extra; the challenge, whatever it is, is not signed.
  call(authreqProcedure, json::array({nullptr, nullptr}))
      .addBoth([this, result](const CallOutcome& challenge) mutable {
        // A refused authreq fires the result with that refusal, and auth is never called.
        if (!succeeded(challenge)) {
          result.fire(challenge);
          return;
        }
        // auth always gets a single null signature, whatever challenge authreq returned.
        call(authProcedure, json::array({nullptr})).addBoth([result](const CallOutcome& o) mutable {
          result.fire(o);
        });
      });
  return result;
}

void WampCraClientProtocol::subscribe(const std::string& topicUri, EventHandler handler) {
  if (transport_ == nullptr) throw std::logic_error("subscribe " + topicUri + ": not connected");
  auto uri = resolveCurie(topicUri);
  // SUBSCRIBE goes out with the topic exactly as given, and only the first time its expanded URI
  // is seen. "p:a" and its expansion therefore share one subscription; the later call only swaps
  // the handler.
  if (handlers_.count(uri) == 0) transport_->sendText(encodeSubscribe(topicUri));
  handlers_[uri] = std::move(handler);
}

}  // namespace quonserver::push
