// SPDX-License-Identifier: Apache-2.0
// The push channel: one object that owns the WebSocket connection to the broker, the WAMP v1
// session on it (WELCOME, anonymous authentication, subscription to the relay's topic, events)
// and the reconnect back-off. It wakes the worker through quonEvent and tells one observer.
#pragma once

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "quonserver/base/relay_observer.h"
#include "quonserver/logging/failure_streak.h"
#include "quonserver/push/push_context.h"
#include "quonserver/push/wamp_message.h"
#include "quonserver/push/websocket_connection.h"
#include "quonserver/push/websocket_url.h"
#include "quonserver/settings/push_settings.h"
#include "quonserver/state/module_state.h"
#include "quonserver/time/back_off.h"

namespace quonserver::push {

inline constexpr const char* authreqProcedure = "http://api.wamp.ws/procedure#authreq";
inline constexpr const char* authProcedure = "http://api.wamp.ws/procedure#auth";

class PushChannel : public ConnectionObserver, public std::enable_shared_from_this<PushChannel> {
 public:
  enum class State { disconnected, connecting, connected };

  // Throws std::invalid_argument when `url` is not a usable ws:// or wss:// address. Reads
  // the topic, retryDelay and quonEvent of `state`; tells `observer` of every subscription,
  // event and failed or lost connection, always on the reactor thread. Connects nowhere yet.
  // The back-off starts from `state.retryDelay` and keeps it up to date; `jitterRandom`
  // spreads it when the settings ask for a jitter (may be null without).
  PushChannel(const PushContext& context, ModuleState& state, settings::PushSettings settings,
              const std::string& url, RelayObserver& observer = noObserver(),
              time::RandomSource* jitterRandom = nullptr);
  ~PushChannel() override;
  PushChannel(const PushChannel&) = delete;
  PushChannel& operator=(const PushChannel&) = delete;

  // Starts an attempt (on the reactor; nothing happens before it runs). After a failure or a
  // loss the channel starts the next one itself, once the back-off delay has passed. Throws
  // std::logic_error while an attempt or a connection is under way.
  void connect();
  // Drops the connection or the attempt under way; it counts as lost, as any other loss does.
  void disconnect();

  State state() const { return state_; }
  const WebSocketUrl& url() const { return url_; }

  // From the connection, on the reactor thread. The transport given to connectionOpen outlives
  // the session until connectionLost.
  void connectionFailed(const std::string& reason) override;
  void connectionOpen(WampTransport& transport) override;
  void textReceived(std::string_view text) override;
  void binaryReceived() override;
  void connectionLost(const std::string& reason) override;

 private:
  // The session's steps after WELCOME: authreq, then auth, then subscribed.
  enum class Step { welcome, authreq, auth, subscribed };
  // The one call awaiting its answer.
  struct PendingCall {
    std::string id;
    DelayedCall deadline;
  };

  void handle(WelcomeMessage& m);
  void handle(CallResultMessage& m);
  void handle(CallErrorMessage& m);
  void handle(EventMessage& m);
  void handle(ServerCallMessage& m);
  // Takes the answer to the pending call; false (and a debug record) when it is no answer to it.
  bool answered(const std::string& callId, const char* kind);
  void call(const std::string& procUri, const nlohmann::json& args);
  // The authentication ended: a refusal (non-empty) is recorded, then treated as an acceptance.
  void authenticated(const std::string& refusal);
  void violation(const std::string& what);
  void endSession();
  // The failure and loss handlers: a record, the outage streak, the observer, the next attempt.
  void ended(const char* handler, const std::string& record, const std::string& reason);
  void retry();
  std::string newCallId();

  PushContext context_;
  ModuleState& module_;
  const settings::PushSettings settings_;
  RelayObserver& observer_;
  const WebSocketUrl url_;
  State state_ = State::disconnected;
  std::shared_ptr<WebSocketConnection> connection_;
  // The session on the open connection; transport_ is null outside one.
  WampTransport* transport_ = nullptr;
  Step step_ = Step::welcome;
  DelayedCall welcomeDeadline_;
  std::optional<PendingCall> pending_;
  std::string topic_;  // what the session subscribed to
  time::BackOff backOff_;
  // Failed and lost connections since the session was last subscribed.
  logging::FailureStreak failures_{"Push channel"};
  std::mt19937_64 random_{std::random_device{}()};
};

}  // namespace quonserver::push
