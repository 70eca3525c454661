// SPDX-License-Identifier: Apache-2.0
// WAMP v1 message handling. Anything a v1 server would call a protocol violation ends the
// connection; SUBSCRIBE and PUBLISH count only after the anonymous CRA exchange succeeded,
// as on a CRA server that grants topics at authentication.
#include "tools/sandbox/wamp_broker.h"

#include <vector>

namespace quonserver::sandbox {
namespace {

// WAMP v1 type codes. Clients may send only PREFIX, CALL, SUBSCRIBE, UNSUBSCRIBE and PUBLISH;
// message() treats any other code as a violation.
enum MessageType {
  WELCOME = 0,
  PREFIX = 1,
  CALL = 2,
  CALLRESULT = 3,
  CALLERROR = 4,
  SUBSCRIBE = 5,
  UNSUBSCRIBE = 6,
  PUBLISH = 7,
  EVENT = 8
};

// 64 usable characters: sizeof counts the terminating NUL, so sizeof kIdChars - 1 is 64.
constexpr char kIdChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

WampBroker::WampBroker(FaultSwitches& faults, std::string serverIdent)
    : faults_(faults), serverIdent_(std::move(serverIdent)) {}

std::string WampBroker::newSessionId() {
  std::string id;
  do {
    id.clear();
    // Sixteen characters are drawn with random_() % 64. The loop repeats until the id differs from
    // every open session's id.
    for (int i = 0; i < 16; ++i) id += kIdChars[random_() % (sizeof kIdChars - 1)];
  } while (sessions_.contains(id));
  return id;
}

std::string WampBroker::open(WampPeer& peer) {
  std::string id = newSessionId();
  // The broker keeps a raw pointer to the peer, so the entry must be erased (close, violation,
  // dropAll, freezeAll) before the peer goes away.
  sessions_[id].peer = &peer;
  ++totals_.connections;
  // With noWelcome the session is still registered and counted in connections, but not in
  // welcomes.
  if (!faults_.get().noWelcome) {
    peer.sendText(nlohmann::json::array({WELCOME, id, 1, serverIdent_}).dump());
    ++totals_.welcomes;
  }
  return id;
}

void WampBroker::close(const std::string& sessionId) {
  // Erasing an unknown id does nothing, so a close() after a violation has already removed the
  // session is harmless.
  sessions_.erase(sessionId);
}

void WampBroker::binaryMessage(const std::string& sessionId) {
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return;
  WampPeer* peer = it->second.peer;
  // The entry is erased before the peer is told, so whatever protocolError() does, the broker no
  // longer holds this session.
  sessions_.erase(it);
  peer->protocolError("binary message");
}

std::string WampBroker::expand(const Session& s, const std::string& uri) const {
  auto colon = uri.find(':');
  if (colon == std::string::npos || colon == 0) return uri;
  auto it = s.prefixes.find(uri.substr(0, colon));
  return it == s.prefixes.end() ? uri : it->second + uri.substr(colon + 1);
}

void WampBroker::message(const std::string& sessionId, std::string_view text) {
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return;
  Session& s = it->second;
  // The peer pointer is copied before the erase, because `s` dangles afterwards; every caller
  // returns straight after a violation.
  auto violation = [&](std::string why) {
    WampPeer* peer = s.peer;
    sessions_.erase(sessionId);
    peer->protocolError(std::move(why));
  };

  // Parsing with exceptions off yields a discarded value for text that is not JSON.
  nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
  if (msg.is_discarded()) return violation("message is not JSON");
  if (!msg.is_array() || msg.empty() || !msg[0].is_number_integer())
    return violation("message is not an array starting with a type code");
  auto isString = [&](size_t i) { return msg.size() > i && msg[i].is_string(); };

  switch (msg[0].get<int>()) {
    case PREFIX:
      if (msg.size() != 3 || !isString(1) || !isString(2)) return violation("malformed PREFIX");
      // Registering the same prefix again overwrites its earlier expansion.
      s.prefixes[msg[1].get<std::string>()] = msg[2].get<std::string>();
      return;
    case CALL:
      if (msg.size() < 3 || !isString(1) || !isString(2)) return violation("malformed CALL");
      return call(s, sessionId, msg);
    case SUBSCRIBE:
      if (msg.size() != 2 || !isString(1)) return violation("malformed SUBSCRIBE");
      // Before authentication a well-formed SUBSCRIBE is silently ignored, with no reply. Topics
      // are stored expanded so they match the expanded topic in publish().
      if (s.authenticated) s.topics.insert(expand(s, msg[1].get<std::string>()));
      return;
    case UNSUBSCRIBE:
      if (msg.size() != 2 || !isString(1)) return violation("malformed UNSUBSCRIBE");
      // Unsubscribing needs no authentication; an unknown topic is a no-op.
      s.topics.erase(expand(s, msg[1].get<std::string>()));
      return;
    case PUBLISH: {
      if (msg.size() < 3 || msg.size() > 5 || !isString(1)) return violation("malformed PUBLISH");
      if (!s.authenticated) return;
      std::string topic = expand(s, msg[1].get<std::string>());
      bool excludeMe = true;  // absent or null: the publisher does not hear itself
      std::set<std::string> exclude, eligible;
      bool haveEligible = false;
      // A boolean is accepted only as the fourth and last element. For example, [7,"t",{},true,[]]
      // falls through to the last branch and is a violation, since true is not null.
      if (msg.size() == 4 && msg[3].is_boolean()) {
        excludeMe = msg[3].get<bool>();
      } else if (msg.size() >= 4 && msg[3].is_array()) {
        // With an exclusion list the publisher hears its own event unless its id is in that list.
        // A fifth element that is an array further limits delivery to the ids it names.
        excludeMe = false;
        for (const auto& e : msg[3])
          if (e.is_string()) exclude.insert(e.get<std::string>());
        if (msg.size() == 5 && msg[4].is_array()) {
          haveEligible = true;
          for (const auto& e : msg[4])
            if (e.is_string()) eligible.insert(e.get<std::string>());
        }
      } else if (msg.size() >= 4 && !msg[3].is_null()) {
        return violation("malformed PUBLISH options");
      }
      // An empty publisher id excludes nobody, because session ids always have 16 characters.
      publish(topic, msg[2], excludeMe ? sessionId : std::string{}, exclude,
              haveEligible ? &eligible : nullptr);
      return;
    }
    default:
      return violation("message type " + std::to_string(msg[0].get<int>()) +
                       " is not sent by clients");
  }
}

void WampBroker::callResult(Session& s, const std::string& callId, const nlohmann::json& result) {
  s.peer->sendText(nlohmann::json::array({CALLRESULT, callId, result}).dump());
}

void WampBroker::callError(Session& s, const std::string& callId, std::string_view error,
                           const std::string& description) {
  s.peer->sendText(
      nlohmann::json::array(
          {CALLERROR, callId, std::string(kErrorBase) + std::string(error), description})
          .dump());
}

void WampBroker::call(Session& s, const std::string&, const nlohmann::json& msg) {
  std::string callId = msg[1].get<std::string>();
  std::string procedure = expand(s, msg[2].get<std::string>());
  Faults faults = faults_.get();
  bool isAuthReq = procedure == kAuthReq, isAuth = procedure == kAuth;
  // With ignoreCra, authreq and auth get no reply at all, so the caller's call stays pending.
  if ((isAuthReq || isAuth) && faults.ignoreCra) return;

  if (isAuthReq) {
    // Missing arguments are treated as null.
    nlohmann::json key = msg.size() > 3 ? msg[3] : nullptr;
    nlohmann::json extra = msg.size() > 4 ? msg[4] : nullptr;
    if (s.authenticated)
      return callError(s, callId, "already-authenticated", "already authenticated");
    if (s.authRequested)
      return callError(s, callId, "authentication-already-requested",
                       "authentication request already issues - authentication pending");
    if (!extra.is_null() && !extra.is_object())
      return callError(s, callId, "invalid-argument", "authentication info must be a dictionary");
    // Any authentication key, even one that is a string, is refused; only the anonymous request,
    // with a null key, can go on.
    if (!key.is_null()) {
      if (!key.is_string())
        return callError(s, callId, "invalid-argument", "authentication key must be a string");
      return callError(s, callId, "no-such-authkey",
                       "authentication key '" + key.get<std::string>() + "' does not exist.");
    }
    if (faults.refuseCra)
      return callError(s, callId, "anonymous-auth-forbidden",
                       "authentication as anonymous forbidden");
    // Success returns a null result rather than a challenge. The following auth must then carry a
    // null signature.
    s.authRequested = true;
    return callResult(s, callId, nullptr);
  }
  if (isAuth) {
    nlohmann::json signature = msg.size() > 3 ? msg[3] : nullptr;
    if (s.authenticated)
      return callError(s, callId, "already-authenticated", "already authenticated");
    if (!s.authRequested)
      return callError(s, callId, "no-authentication-requested",
                       "no authentication previously requested");
    // The pending request is cleared before the signature is checked, so a failed auth needs a
    // fresh authreq.
    s.authRequested = false;
    if (!signature.is_null())
      return callError(s, callId, "invalid-signature",
                       "signature for authentication request is invalid");
    s.authenticated = true;
    ++totals_.authenticated;
    // A single pubsub grant with an empty URI and prefix matching, i.e. every topic, for both
    // publish and subscribe.
    nlohmann::json grants = {
        {"pubsub",
         nlohmann::json::array({{{"uri", ""}, {"prefix", true}, {"pub", true}, {"sub", true}}})},
        {"rpc", nlohmann::json::array()}};
    return callResult(s, callId, grants);
  }
  // Any other procedure, including a prefixed one after expansion, gets NoSuchRPCEndpoint.
  callError(s, callId, "NoSuchRPCEndpoint", "No RPC endpoint registered for " + procedure + ".");
}

std::size_t WampBroker::publish(const std::string& topic, const nlohmann::json& event,
                                const std::string& publisher, const std::set<std::string>& exclude,
                                const std::set<std::string>* eligible) {
  Faults faults = faults_.get();
  // With malformedEvents the type code is the string "8" and there is no payload, so receivers
  // cannot read it as an EVENT.
  std::string text = faults.malformedEvents ? nlohmann::json::array({"8", topic}).dump()
                                            : nlohmann::json::array({EVENT, topic, event}).dump();
  std::size_t reached = 0;
  for (auto& [id, s] : sessions_) {
    // Delivery needs an authenticated session subscribed to exactly this expanded topic, neither
    // the publisher nor an excluded id.
    if (!s.authenticated || !s.topics.contains(topic) || id == publisher || exclude.contains(id))
      continue;
    if (eligible && !eligible->contains(id)) continue;
    if (faults.binaryEvents)
      s.peer->sendBinary(text);
    else
      s.peer->sendText(text);
    ++reached;
  }
  // Counts deliveries, not publications: one publish reaching three sessions adds 3.
  totals_.eventsSent += reached;
  return reached;
}

void WampBroker::dropAll() {
  std::vector<WampPeer*> peers;
  // Peers are collected and the map is cleared before drop() is called, so nothing is iterated
  // while a peer's callbacks run, and a later close() finds nothing.
  for (auto& [id, s] : sessions_) peers.push_back(s.peer);
  sessions_.clear();
  for (WampPeer* p : peers) p->drop();
}

void WampBroker::freezeAll() {
  std::vector<WampPeer*> peers;
  for (auto& [id, s] : sessions_) peers.push_back(s.peer);
  sessions_.clear();
  // Frozen peers leave the map, so they receive no further events and no longer count as sessions
  // in stats().
  for (WampPeer* p : peers) p->freeze();
}

WampStats WampBroker::stats() const {
  WampStats out = totals_;
  out.sessions = sessions_.size();
  // One entry per subscribed topic of each open session, so a session with two topics adds two
  // entries.
  for (const auto& [id, s] : sessions_)
    for (const auto& t : s.topics) out.subscriptions.push_back(t);
  return out;
}

}  // namespace quonserver::sandbox
