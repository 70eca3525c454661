// SPDX-License-Identifier: Apache-2.0
// Strict checks of incoming WAMP messages: the first element an integer type, the
// element count and element types of each known type exactly as version 1 fixes them.
#include "quonserver/push/wamp_message.h"

namespace quonserver::push {

namespace {

using nlohmann::json;

[[noreturn]] void violation(const std::string& what) {
  throw ProtocolViolation(what);
}

const std::string& stringAt(const json& m, std::size_t i, const char* what) {
  if (!m[i].is_string()) violation(std::string(what) + " is not a string");
  return m[i].get_ref<const std::string&>();
}

// No message of this protocol comes near this; copying, printing or destroying a deeper
// value recurses once per level and could exhaust the stack.
constexpr int kMaxDepth = 64;

}  // namespace

ServerMessage parseServerMessage(std::string_view text) {
  bool tooDeep = false;
  json m = json::parse(
      text,
      [&tooDeep](int depth, json::parse_event_t, json&) {
        tooDeep = tooDeep || depth > kMaxDepth;
        return !tooDeep;  // keeps nothing below the limit
      },
      false);
  if (tooDeep) violation("message nested deeper than " + std::to_string(kMaxDepth) + " levels");
  if (m.is_discarded()) violation("message is not JSON");
  if (!m.is_array()) violation("message is not a JSON array");
  if (m.empty()) violation("message is an empty array");
  if (!m[0].is_number_integer()) violation("message type is not an integer");
  const auto n = m.size();
  switch (m[0].get<std::int64_t>()) {
    case wamp::WELCOME: {
      if (n < 2) violation("WELCOME without a session ID");
      WelcomeMessage w;
      w.sessionId = stringAt(m, 1, "WELCOME session ID");
      if (n > 2) {
        if (!m[2].is_number_integer()) violation("WELCOME protocol version is not an integer");
        w.protocolVersion = m[2].get<std::int64_t>();
      }
      if (n > 3) w.serverIdent = stringAt(m, 3, "WELCOME server ident");
      return w;
    }
    case wamp::CALL:
      return ServerCallMessage{n > 1 ? std::move(m[1]) : json()};
    case wamp::CALLRESULT:
      if (n != 3) violation("CALLRESULT with " + std::to_string(n) + " elements");
      return CallResultMessage{stringAt(m, 1, "CALLRESULT call ID"), std::move(m[2])};
    case wamp::CALLERROR: {
      if (n != 4 && n != 5) violation("CALLERROR with " + std::to_string(n) + " elements");
      CallErrorMessage e;
      e.callId = m[1].is_string() ? m[1].get<std::string>() : m[1].dump();
      e.errorUri = stringAt(m, 2, "CALLERROR error URI");
      e.errorDesc = stringAt(m, 3, "CALLERROR error description");
      if (n == 5) e.errorDetails = std::move(m[4]);
      return e;
    }
    case wamp::EVENT:
      if (n != 3) violation("EVENT with " + std::to_string(n) + " elements");
      return EventMessage{stringAt(m, 1, "EVENT topic"), std::move(m[2])};
    default:
      violation("message type " + m[0].dump() + " is not one a server sends");
  }
}

std::string encodeCall(const std::string& callId, const std::string& procUri, const json& args) {
  json m = json::array({wamp::CALL, callId, procUri});
  for (const auto& a : args) m.push_back(a);
  return m.dump();
}

std::string encodeSubscribe(const std::string& topicUri) {
  return json::array({wamp::SUBSCRIBE, topicUri}).dump();
}

}  // namespace quonserver::push
