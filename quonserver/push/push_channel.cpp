// SPDX-License-Identifier: Apache-2.0
// The push channel's connection, session and back-off.
#include "quonserver/push/push_channel.h"

#include <fmt/format.h>

#include <stdexcept>

#include "quonserver/state/delay_value.h"
#include "quonserver/text/outside_text.h"

namespace quonserver::push {

using nlohmann::json;

// parseWebSocketUrl runs in the initialiser list, so a bad URL throws before the back-off is
// built. The back-off reads the stored retryDelay through delayOf and stores the delays it reports
// back through delayValue.
PushChannel::PushChannel(const PushContext& context, ModuleState& state,
                         settings::PushSettings settings, const std::string& url,
                         RelayObserver& observer, time::RandomSource* jitterRandom)
    : context_(context),
      module_(state),
      settings_(std::move(settings)),
      observer_(observer),
      url_(parseWebSocketUrl(url)),
      backOff_({settings_.retryDelayStart, settings_.retryDelayFactor, settings_.retryDelayMax,
                settings_.retryDelayJitter},
               jitterRandom, delayOf(state.retryDelay.load()),
               [this](const time::Delay& delay) { module_.retryDelay.store(delayValue(delay)); }) {}

// The session's deadline timers capture this, so they are cancelled before the connection is
// aborted and the object goes.
PushChannel::~PushChannel() {
  endSession();
  if (connection_) connection_->abort("push channel destroyed");
}

// state_ returns to disconnected only in connectionFailed and connectionLost. Those then reach
// this method again through retry.
void PushChannel::connect() {
  if (state_ != State::disconnected)
    throw std::logic_error("connect to " + url_.shown + ": already connecting");
  state_ = State::connecting;
  // The connection gets only a weak reference, so it never keeps the channel alive. weak_from_this
  // needs the channel to be owned by a shared_ptr already.
  connection_ = WebSocketConnection::open(context_, url_, weak_from_this());
}

void PushChannel::disconnect() {
  if (connection_) connection_->abort("disconnected by the relay");
}

void PushChannel::connectionFailed(const std::string& reason) {
  state_ = State::disconnected;
  connection_.reset();
  ended("clientConnectionFailed", "clientConnectionFailed: " + reason, reason);
}

// The session ends first: its deadlines are cancelled and transport_ no longer points into the
// connection that is released next.
void PushChannel::connectionLost(const std::string& reason) {
  state_ = State::disconnected;
  endSession();
  connection_.reset();
  ended("clientConnectionLost", "clientConnectionLost " + reason, reason);
}

// A failure in here ends this handler only, as the network layer has it: it is logged and the
// reactor goes on, without a next attempt.
void PushChannel::ended(const char* handler, const std::string& record, const std::string& reason) {
  try {
    context_.logger->debug(record);
    // The outage streak runs on the reactor clock; authenticated closes it with succeeded once a
    // session is subscribed again.
    failures_.failed(*context_.logger, context_.reactor.now(), reason);
    observer_.pushLost(reason);
    retry();
  } catch (...) {
    context_.logger->exception("Unhandled error in %s", handler);
  }
}

// The delay grows before it is used, so the first retry already waits the longer delay.
void PushChannel::retry() {
  const auto delay = backOff_.next();
  observer_.pushReconnectIn(delay);
  // The captured shared_ptr keeps the channel alive until the reconnect runs, even if its owner
  // lets go meanwhile.
  context_.reactor.callLater(delay, [self = shared_from_this()] { self->connect(); });
}

// The deadline is cancelled by the first WELCOME or by endSession; otherwise it aborts the
// transport.
void PushChannel::connectionOpen(WampTransport& transport) {
  state_ = State::connected;
  transport_ = &transport;
  step_ = Step::welcome;
  const time::Seconds limit = context_.timeouts.welcome;
  welcomeDeadline_ = context_.reactor.callLater(limit, [this, limit] {
    context_.logger->debug("No WELCOME within %g s; dropping the connection", limit.count());
    transport_->abort(fmt::format("no WELCOME within {:g} s", limit.count()));
  });
}

// This can run with no session open. Once transport_ is null, textReceived and binaryReceived
// ignore any later frame.
void PushChannel::endSession() {
  welcomeDeadline_.cancel();
  if (pending_) pending_->deadline.cancel();
  pending_.reset();
  transport_ = nullptr;
}

// A malformed frame counts as a protocol violation. An exception from a handler also drops the
// connection, but it is logged as a session error.
void PushChannel::textReceived(std::string_view text) {
  if (transport_ == nullptr) return;
  ServerMessage message;
  try {
    message = parseServerMessage(text);
  } catch (const ProtocolViolation& e) {
    violation(e.what());
    return;
  }
  try {
    std::visit([this](auto& m) { handle(m); }, message);
  } catch (...) {
    // The observer or the logging failed: the session cannot be trusted any more.
    context_.logger->exception("Unhandled error in the WAMP session; dropping the connection");
    // transport_ is checked again because the handler may have cleared it before throwing.
    if (transport_ != nullptr) transport_->abort("error in a session callback");
  }
}

void PushChannel::binaryReceived() {
  if (transport_ != nullptr) violation("binary message");
}

// The text can come from the server, so it passes through outsideText before it reaches both the
// log and the abort reason.
void PushChannel::violation(const std::string& what) {
  context_.logger->debug("WAMP protocol violation (%s); dropping the connection",
                         text::outsideText(what));
  transport_->abort("protocol violation: " + text::outsideText(what));
}

void PushChannel::handle(WelcomeMessage& m) {
  // Only the first WELCOME counts: step_ leaves welcome right below, so a repeat is logged and
  // dropped.
  if (step_ != Step::welcome) {
    context_.logger->debug("Second WELCOME ignored (session %s)", text::outsideText(m.sessionId));
    return;
  }
  welcomeDeadline_.cancel();
  // An absent version is taken as 1 without a record.
  if (m.protocolVersion && *m.protocolVersion != 1)
    context_.logger->debug("Server announces WAMP version %d; going on with version 1",
                           *m.protocolVersion);
  context_.logger->info("Session opened");
  // Anonymous challenge-response: no key and no extra; the challenge, whatever it is, is not
  // signed.
  step_ = Step::authreq;
  // A CALLRESULT moves the session on to auth. A CALLERROR at either step ends authentication at
  // once, as a refusal.
  call(authreqProcedure, json::array({nullptr, nullptr}));
}

void PushChannel::handle(CallResultMessage& m) {
  if (!answered(m.callId, "CALLRESULT")) return;
  // Two answers are needed: authreq's answer sends auth, and only auth's answer ends
  // authentication with no refusal.
  if (step_ == Step::authreq) {
    step_ = Step::auth;
    call(authProcedure, json::array({nullptr}));
  } else {
    authenticated("");
  }
}

void PushChannel::handle(CallErrorMessage& m) {
  if (!answered(m.callId, "CALLERROR")) return;
  // This builds the same text as CallFailure::str: "uri: desc", or just desc when the URI is
  // empty, with non-null details dumped after a space.
  std::string refusal = m.errorUri.empty() ? m.errorDesc : m.errorUri + ": " + m.errorDesc;
  if (m.errorDetails && !m.errorDetails->is_null()) refusal += " " + m.errorDetails->dump();
  authenticated(text::outsideText(refusal));
}

// Only one call is pending at a time, so an answer must carry its ID. On a match the call's
// deadline is cancelled so it cannot abort the session later.
bool PushChannel::answered(const std::string& callId, const char* kind) {
  if (!pending_ || pending_->id != callId) {
    context_.logger->debug("%s for unknown call %s ignored", kind, text::outsideText(callId));
    return false;
  }
  pending_->deadline.cancel();
  pending_.reset();
  return true;
}

void PushChannel::authenticated(const std::string& refusal) {
  // A refusal goes on as an acceptance would, but the broker's reason is on record: a broker
  // that then ignores the session otherwise leaves nothing in the log to say why.
  if (!refusal.empty()) context_.logger->warning("Authentication refused: %s", refusal);
  context_.logger->info("Authenticated");
  step_ = Step::subscribed;
  // The back-off restarts only after authentication, not on a bare connect, so a broker that
  // accepts and then drops connections still sees the delay grow.
  backOff_.reset();
  // The subscribed topic is kept so that handle(EventMessage) compares events with it, not with a
  // later value of module_.topic.
  topic_ = module_.topic;
  transport_->sendText(encodeSubscribe(topic_));
  failures_.succeeded(*context_.logger, context_.reactor.now(), "subscribed");
  observer_.pushSubscribed();
  // Events published while the channel was down are lost: one list fetch covers them.
  module_.quonEvent.set();
}

void PushChannel::handle(EventMessage& m) {
  // An EVENT that arrives before the subscription, for example during auth, or for another topic
  // is dropped.
  if (step_ != Step::subscribed || m.topicUri != topic_) {
    context_.logger->debug("EVENT for unsubscribed topic %s dropped",
                           text::outsideText(m.topicUri));
    return;
  }
  context_.logger->debug("Event received");
  module_.quonEvent.set();
  observer_.pushEvent();
}

// No answer is sent back.
void PushChannel::handle(ServerCallMessage& m) {
  context_.logger->debug("CALL %s from the server ignored: this client offers no procedures",
                         text::outsideText(m.callId.dump()));
}

void PushChannel::call(const std::string& procUri, const json& args) {
  const std::string id = newCallId();
  transport_->sendText(encodeCall(id, procUri, args));
  const time::Seconds limit = context_.timeouts.call;
  pending_ = PendingCall{id, {}};
  // If no CALLRESULT or CALLERROR with this ID arrives in time, the transport is aborted; answered
  // cancels this deadline.
  pending_->deadline = context_.reactor.callLater(limit, [this, procUri, limit] {
    context_.logger->debug("No answer to %s within %g s; dropping the connection", procUri,
                           limit.count());
    transport_->abort(fmt::format("no answer to {} within {:g} s", procUri, limit.count()));
  });
}

// The ID is 16 characters from a 64-symbol alphabet, which gives 96 bits. Since 64 divides 2^64,
// the modulo of an mt19937_64 output adds no bias.
std::string PushChannel::newCallId() {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string id;
  for (int i = 0; i < 16; ++i) id += alphabet[random_() % alphabet.size()];
  return id;
}

}  // namespace quonserver::push
