// SPDX-License-Identifier: Apache-2.0
// Admin routes:
//   POST /jobs (body = document) -> {"id","href"}   GET /jobs -> jobs with status histories
//   GET /requests, DELETE /requests                 POST /publish -> {"delivered": n}
//   GET /faults, POST|PUT /faults (partial JSON)    POST /drop-websockets
//   GET /status -> URLs, ports and broker figures   GET /tokens -> access tokens issued
#include "tools/sandbox/admin_api.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tools/sandbox/fault_switches.h"

namespace quonserver::sandbox {
namespace {

HttpReply json(unsigned status, const nlohmann::json& body) {
  HttpReply reply;
  reply.status = status;
  reply.body = body.dump(2) + "\n";
  return reply;
}

nlohmann::json statusJson(const Sandbox& sandbox) {
  WampStats stats = sandbox.wampStats();
  nlohmann::json status = endpointsJson(sandbox);
  status["wamp"] = {{"connections", stats.connections}, {"sessions", stats.sessions},
                    {"welcomes", stats.welcomes},       {"authenticated", stats.authenticated},
                    {"eventsSent", stats.eventsSent},   {"subscriptions", stats.subscriptions}};
  return status;
}

}  // namespace

nlohmann::json endpointsJson(const Sandbox& sandbox) {
  return {{"serverUrl", sandbox.serverUrl()}, {"websocketUrl", sandbox.websocketUrl()},
          {"wsUrl", sandbox.wsUrl()},         {"wssUrl", sandbox.wssUrl()},
          {"adminUrl", sandbox.adminUrl()},   {"caFile", sandbox.caFile().string()},
          {"topic", sandbox.topic()}};
}

std::string isoTime(std::chrono::system_clock::time_point time) {
  auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(time);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z",
                     fmt::gmtime(std::chrono::system_clock::to_time_t(ms)),
                     ms.time_since_epoch().count() % 1000);
}

HttpReply handleAdmin(Sandbox& sandbox, const HttpRequest& request) {
  auto [path, query] = splitTarget(request.target);
  const std::string& method = request.method;
  if (path == "/jobs" && method == "POST") {
    std::string id = sandbox.addJob(request.body);
    for (const auto& job : sandbox.jobs())
      if (job.id == id) return json(200, {{"id", id}, {"href", job.href}});
    return json(500, {{"error", "job vanished"}});
  }
  if (path == "/jobs" && method == "GET") {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& job : sandbox.jobs()) {
      nlohmann::json history = nlohmann::json::array();
      for (const auto& entry : job.history)
        history.push_back({{"status", entry.status}, {"time", isoTime(entry.time)}});
      bool done = !job.history.empty() && job.history.back().status == "Done QUON";
      list.push_back({{"id", job.id},
                      {"href", job.href},
                      {"size", job.size},
                      {"pending", !done},
                      {"history", history}});
    }
    return json(200, list);
  }
  if (path == "/requests" && method == "GET") {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : sandbox.requests())
      list.push_back({{"method", r.method},
                      {"path", r.path},
                      {"query", r.query},
                      {"bearer", r.bearer},
                      {"time", isoTime(r.time)},
                      {"status", r.status}});
    return json(200, list);
  }
  if (path == "/tokens" && method == "GET") return json(200, sandbox.accessTokens());
  if (path == "/requests" && method == "DELETE") {
    sandbox.clearRequests();
    return json(200, {{"cleared", true}});
  }
  if (path == "/publish" && method == "POST") return json(200, {{"delivered", sandbox.publish()}});
  if (path == "/faults" && method == "GET") return json(200, toJson(sandbox.faults()));
  if (path == "/faults" && (method == "POST" || method == "PUT")) {
    nlohmann::json patch = nlohmann::json::parse(request.body, nullptr, false);
    if (patch.is_discarded()) return json(400, {{"error", "faults: body is not JSON"}});
    try {
      sandbox.setFaults(applyJson(sandbox.faults(), patch));
    } catch (const std::invalid_argument& e) {
      return json(400, {{"error", e.what()}});
    }
    return json(200, toJson(sandbox.faults()));
  }
  if (path == "/drop-websockets" && method == "POST") {
    sandbox.dropWebsockets();
    return json(200, {{"dropped", true}});
  }
  if (path == "/status" && method == "GET") return json(200, statusJson(sandbox));
  for (const char* known :
       {"/jobs", "/requests", "/tokens", "/publish", "/faults", "/drop-websockets", "/status"})
    if (path == known) return json(405, {{"error", method + " not allowed on " + path}});
  return json(404, {{"error", "no admin resource " + path}});
}

}  // namespace quonserver::sandbox
