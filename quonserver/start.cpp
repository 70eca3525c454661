// The start-up sequence: configuration, logging, the service identity, the worker, then the
// push channel on this thread until the relay is stopped.
#include "quonserver/start.h"

#include <stdexcept>

#include "quonserver/configuration.h"
#include "quonserver/logging/dict_config.h"
#include "quonserver/module_state.h"
#include "quonserver/push/websocket_thread.h"
#include "quonserver/service/service_requester.h"
#include "quonserver/service/url_join.h"
#include "quonserver/worker/quon_thread.h"

namespace quonserver {
namespace {

// A start-up reply that lacks what the relay needs: names the resource and the member.
[[noreturn]] void badReply(const std::string& path, const std::string& what) {
  throw std::runtime_error(service::urlJoin(configString("server") + "/auth", path) + ": " + what);
}

const nlohmann::json& member(const service::Reply& reply, const std::string& path,
                             const std::string& name) {
  if (!reply.isJson() || !reply.json().is_object())
    badReply(path, "reply is not a JSON object (" + reply.typeName() + ")");
  auto it = reply.json().find(name);
  if (it == reply.json().end()) badReply(path, "reply has no member \"" + name + "\"");
  return *it;
}

std::string stringMember(const service::Reply& reply, const std::string& path,
                         const std::string& name) {
  const nlohmann::json& value = member(reply, path, name);
  if (!value.is_string()) badReply(path, "member \"" + name + "\" is not a string");
  return value.get<std::string>();
}

}  // namespace

void start(const Parms& parms) {
  loadConfiguration(parms.config);
  logging::dictConfig(configObject("logging"));
  logger.rebind(logging::getLogger());
  logger->setLevel(logging::DEBUG);
  logger->debug("Started");

  // Created once and never destroyed: the worker uses it until the process ends.
  auto* requester = new service::ServiceRequester(configString("server") + "/auth", clientId(),
                                                  clientSecret(), configString("refreshToken"));
  service::Reply systemDescription = requester->get("/describeSystem");
  service::Reply quonToken = requester->get("/getQuonToken");
  member(quonToken, "/getQuonToken", "id");  // userId: read, not used further
  std::string token = stringMember(quonToken, "/getQuonToken", "token");

  startQuonThread(*requester);

  topic = stringMember(systemDescription, "/describeSystem", "websocketTopicPrefix") + token;
  WebsocketThread(stringMember(systemDescription, "/describeSystem", "websocketUrl"));
}

}  // namespace quonserver
