// SPDX-License-Identifier: Apache-2.0
// WAMP version 1 messages: what a server may send us, checked strictly, and the
// messages we send. A message that breaks the rules is a ProtocolViolation.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace quonserver::push {

namespace wamp {
inline constexpr int WELCOME = 0;
inline constexpr int PREFIX = 1;
inline constexpr int CALL = 2;
inline constexpr int CALLRESULT = 3;
inline constexpr int CALLERROR = 4;
inline constexpr int SUBSCRIBE = 5;
inline constexpr int UNSUBSCRIBE = 6;
inline constexpr int PUBLISH = 7;
inline constexpr int EVENT = 8;
}  // namespace wamp

class ProtocolViolation : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct WelcomeMessage {
  std::string sessionId;
  std::optional<std::int64_t> protocolVersion;  // absent in a two-element WELCOME
  std::string serverIdent;
};
struct CallResultMessage {
  std::string callId;
  nlohmann::json result;
};
struct CallErrorMessage {
  std::string callId;
  std::string errorUri;
  std::string errorDesc;
  std::optional<nlohmann::json> errorDetails;  // the optional fifth element, null included
};
struct EventMessage {
  std::string topicUri;
  nlohmann::json event;
};
// A CALL from the server: we offer no procedures, so it is only noted.
struct ServerCallMessage {
  nlohmann::json callId;
};

using ServerMessage = std::variant<WelcomeMessage, CallResultMessage, CallErrorMessage,
                                   EventMessage, ServerCallMessage>;

// Parses one text message from the server. Throws ProtocolViolation saying what is wrong.
ServerMessage parseServerMessage(std::string_view text);

// `args` is an array; each element becomes one argument after the procedure URI.
std::string encodeCall(const std::string& callId, const std::string& procUri,
                       const nlohmann::json& args);
std::string encodeSubscribe(const std::string& topicUri);

}  // namespace quonserver::push
