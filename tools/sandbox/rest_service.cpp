// SPDX-License-Identifier: Apache-2.0
// Token endpoint (refresh-token grant, client credentials in the form body) and the
// bearer-protected resources the relay uses.
#include "tools/sandbox/rest_service.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <map>

#include "quonserver/text/url_text.h"
#include "tools/sandbox/form_encoding.h"
#include "tools/sandbox/gzip_bomb.h"

namespace quonserver::sandbox {
namespace {

// This prefix both builds job hrefs and recognises document requests, so the two always agree.
constexpr std::string_view kDocumentPrefix = "/documents/";

HttpReply jsonReply(unsigned status, const nlohmann::json& body) {
  HttpReply reply;
  reply.status = status;
  reply.body = body.dump();
  return reply;
}

// The body carries OAuth-style "error" and "error_description" members and no-cache headers,
// matching the successful token reply in grant().
HttpReply oauthError(unsigned status, std::string_view error, std::string_view description) {
  HttpReply reply = jsonReply(status, {{"error", error}, {"error_description", description}});
  reply.headers.emplace_back("Cache-Control", "no-store");
  reply.headers.emplace_back("Pragma", "no-cache");
  return reply;
}

// The token of an "Authorization: Bearer <token>" header; empty when there is none.
std::string bearerToken(std::string_view header) {
  // The scheme is compared ignoring case, and surrounding spaces are trimmed from the token. For
  // example, "bearer  abc " yields "abc". "Basic abc", a header with no space, and "Bearer " with
  // nothing after it all yield empty, which handle() treats as no token.
  auto space = header.find(' ');
  if (space == std::string_view::npos ||
      !text::equalsIgnoringCase(header.substr(0, space), "Bearer"))
    return {};
  header.remove_prefix(space);
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
  return std::string(header);
}

bool isFormContentType(std::string_view contentType) {
  // Parameters after ';' are ignored, so "application/x-www-form-urlencoded; charset=UTF-8" is
  // accepted. With no ';', find returns npos and substr keeps the whole string.
  auto semicolon = contentType.find(';');
  std::string_view type = contentType.substr(0, semicolon);
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return text::equalsIgnoringCase(type, "application/x-www-form-urlencoded");
}

}  // namespace

RestService::RestService(const Options& options, FaultSwitches& faults, JobStore& jobs, Clock clock)
    : options_(options), faults_(faults), jobs_(jobs), clock_(std::move(clock)) {}

void RestService::setUrls(std::string serverUrl, std::string websocketUrl) {
  std::lock_guard lock(mutex_);
  serverUrl_ = std::move(serverUrl);
  websocketUrl_ = std::move(websocketUrl);
}

std::string RestService::hrefFor(const std::string& jobId) const {
  std::string path = std::string(kDocumentPrefix) + jobId;
  // Relative hrefs need no lock. The absolute form reads serverUrl_, which setUrls writes under
  // mutex_.
  if (!options_.absoluteHrefs) return path;
  std::lock_guard lock(mutex_);
  return serverUrl_ + path;
}

std::vector<RequestEntry> RestService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RestService::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void RestService::record(const HttpRequest& request, bool bearer, unsigned status) {
  auto [path, query] = splitTarget(request.target);
  std::lock_guard lock(mutex_);
  // The target is split before locking so the lock covers only the append. A status of 0 marks a
  // request that received no reply.
  requests_.push_back({request.method, path, query, bearer, clock_(), request.body, status});
}

std::string RestService::bomb(std::size_t inflatedBytes) {
  std::lock_guard lock(mutex_);
  // The bomb is rebuilt only when the requested size changes. Each call returns a copy of the
  // cached bytes.
  if (bomb_.empty() || bombSize_ != inflatedBytes) {
    bomb_ = gzipBomb(inflatedBytes);
    bombSize_ = inflatedBytes;
  }
  return bomb_;
}

HttpReply RestService::handle(const HttpRequest& request) {
  // Switches are read once so one request sees a consistent set even if they change while it is
  // handled.
  Faults faults = faults_.get();
  auto [path, query] = splitTarget(request.target);
  std::string bearerValue = bearerToken(request.authorization);
  bool bearer = !bearerValue.empty();

  HttpReply reply;
  // Stall is checked before any path matching, so it holds back every request, /auth included.
  if (faults.stall) {
    reply.delivery = HttpReply::Delivery::stall;
    record(request, bearer, 0);
    return reply;
  }
  // The token endpoint skips the availability and bearer checks. Only tokenStatus affects it.
  if (path == "/auth") {
    reply = faults.tokenStatus != 0
                ? oauthError(faults.tokenStatus, "temporarily_unavailable", "token endpoint fault")
                : grant(request);
  } else if (faults_.roll(faults.unavailableRate)) {
    reply = jsonReply(503, {{"error", "service unavailable"}});
    reply.headers.emplace_back("Retry-After", "1");
  } else if (!bearer || !tokens_.valid(bearerValue, clock_())) {
    reply = jsonReply(401, {{"error", bearer ? "invalid_token" : "missing bearer token"}});
    reply.headers.emplace_back(
        "WWW-Authenticate",
        bearer ? R"(Bearer realm="sandbox", error="invalid_token")" : R"(Bearer realm="sandbox")");
  } else if (faults_.takeUnauthorized() || faults_.roll(faults.unauthorizedRate)) {
    reply = jsonReply(401, {{"error", "invalid_token"}});
    reply.headers.emplace_back("WWW-Authenticate",
                               R"(Bearer realm="sandbox", error="invalid_token")");
  } else if (request.method != "GET") {
    reply = jsonReply(405, {{"error", "method not allowed"}});
    reply.headers.emplace_back("Allow", "GET");
  } else {
    reply = resource(path, query);
  }
  // The delay applies to every reply built here. A reply that is stalled on entry leaves before
  // this line and gets no delay.
  reply.delay = faults.replyDelay;
  // A reply that will never be sent is logged as unanswered.
  record(request, bearer, reply.delivery == HttpReply::Delivery::stall ? 0 : reply.status);
  return reply;
}

HttpReply RestService::grant(const HttpRequest& request) {
  if (request.method != "POST") {
    HttpReply reply = oauthError(405, "invalid_request", "the token endpoint takes POST");
    reply.headers.emplace_back("Allow", "POST");
    return reply;
  }
  if (!isFormContentType(request.contentType))
    return oauthError(400, "invalid_request", "expected an application/x-www-form-urlencoded body");
  auto fields = parseForm(request.body);
  if (!fields) return oauthError(400, "invalid_request", "malformed form body");
  // A repeated parameter is rejected, not resolved, so "a=1&a=2" gets a 400.
  std::map<std::string, std::string> form;
  for (auto& [name, value] : *fields)
    if (!form.emplace(name, value).second)
      return oauthError(400, "invalid_request", "parameter \"" + name + "\" repeated");
  auto field = [&](const char* name) -> const std::string* {
    auto it = form.find(name);
    return it == form.end() ? nullptr : &it->second;
  };

  // Only the presence of grant_type is checked before client authentication. Its value is checked
  // after, so a wrong grant_type with wrong client credentials gets 401 invalid_client, not
  // unsupported_grant_type.
  if (!field("grant_type")) return oauthError(400, "invalid_request", "grant_type missing");
  const std::string* id = field("client_id");
  const std::string* secret = field("client_secret");
  if (!id || !secret || *id != options_.clientId || *secret != options_.clientSecret)
    return oauthError(401, "invalid_client", "client authentication failed");
  // The dereference is sound because the check above returned when grant_type was absent.
  if (*field("grant_type") != "refresh_token")
    return oauthError(400, "unsupported_grant_type", "only refresh_token is supported");
  const std::string* refresh = field("refresh_token");
  if (!refresh) return oauthError(400, "invalid_request", "refresh_token missing");
  if (*refresh != options_.refreshToken)
    return oauthError(400, "invalid_grant", "refresh token is invalid");

  nlohmann::json body = {{"access_token", tokens_.issue(clock_(), options_.expiresIn)},
                         {"token_type", "Bearer"}};
  // Whole-number lifetimes are sent as JSON integers and others as decimals. For example, 3600.0
  // gives 3600 and 0.5 stays 0.5. The 1e15 bound keeps the cast within the range of long long.
  double whole;
  if (std::modf(options_.expiresIn, &whole) == 0.0 && std::abs(whole) < 1e15)
    body["expires_in"] = static_cast<long long>(whole);
  else
    body["expires_in"] = options_.expiresIn;
  HttpReply reply = jsonReply(200, body);
  reply.headers.emplace_back("Cache-Control", "no-store");
  reply.headers.emplace_back("Pragma", "no-cache");
  return reply;
}

HttpReply RestService::resource(const std::string& path, const std::string& query) {
  // Switches are read again here, so they may differ from the snapshot handle() took.
  Faults faults = faults_.get();
  if (path == "/describeSystem") {
    // websocketUrl_ is written by setUrls under the same mutex.
    std::lock_guard lock(mutex_);
    return jsonReply(
        200, {{"websocketUrl", websocketUrl_}, {"websocketTopicPrefix", options_.topicPrefix}});
  }
  if (path == "/getQuonToken")
    return jsonReply(200, {{"id", options_.userId}, {"token", options_.pushToken}});
  if (path == "/quonJobList") {
    // This branch sets only the body, so the reply keeps HttpReply's default status and content
    // type.
    if (faults.invalidJobList) {
      HttpReply reply;
      reply.body = "<html><body>Service temporarily confused</body>";
      return reply;
    }
    nlohmann::json list = nlohmann::json::array();
    // mutex_ is not held at this point, which matters because hrefFor locks it once for each id.
    for (const auto& id : jobs_.pendingIds()) list.push_back({{"id", id}, {"href", hrefFor(id)}});
    return jsonReply(200, list);
  }
  if (path == "/updjob") {
    // Parameters come from the query string, not the body. If id or status repeats, the last one
    // wins. An empty value still counts as present.
    auto fields = parseForm(query);
    if (!fields) return jsonReply(400, {{"error", "malformed query"}});
    std::string id, status;
    bool haveId = false, haveStatus = false;
    for (auto& [name, value] : *fields) {
      if (name == "id") id = value, haveId = true;
      if (name == "status") status = value, haveStatus = true;
    }
    if (!haveId || !haveStatus) return jsonReply(400, {{"error", "id and status are required"}});
    if (!jobs_.recordStatus(id, status, clock_()))
      return jsonReply(404, {{"error", "no job \"" + id + "\""}});
    return jsonReply(200, {{"id", id}, {"status", status}, {"result", "ok"}});
  }
  if (path.starts_with(kDocumentPrefix)) {
    // The job id is the rest of the path, so "/documents/job-3" looks up "job-3".
    auto document = jobs_.document(path.substr(kDocumentPrefix.size()));
    if (!document) return jsonReply(404, {{"error", "no such document"}});
    HttpReply reply;
    reply.contentType = "application/pdf";
    if (!faults.emptyDocuments) reply.body = *document;
    // The gzip bomb replaces the body whether or not emptyDocuments emptied it.
    if (faults.gzipBombBytes > 0) {
      reply.body = bomb(faults.gzipBombBytes);
      reply.headers.emplace_back("Content-Encoding", "gzip");
    }
    if (faults.oversizedHeaderBytes > 0) {
      reply.rawHeaderLines = "X-Padding: " + std::string(faults.oversizedHeaderBytes, 'p') + "\r\n";
    }
    // Later assignments override earlier ones. Precedence is stallDocuments, then
    // resetMidDocument, then header trickling, then body trickling. With both trickles set,
    // headers trickle at headerTrickle's pace.
    if (faults.bodyTrickle.count() > 0) {
      reply.delivery = HttpReply::Delivery::trickleBody;
      reply.pace = faults.bodyTrickle;
    }
    if (faults.headerTrickle.count() > 0) {
      reply.delivery = HttpReply::Delivery::trickleHeaders;
      reply.pace = faults.headerTrickle;
    }
    if (faults.resetMidDocument) reply.delivery = HttpReply::Delivery::resetHalfway;
    if (faults.stallDocuments) reply.delivery = HttpReply::Delivery::stall;
    return reply;
  }
  return jsonReply(404, {{"error", "no resource " + path}});
}

}  // namespace quonserver::sandbox
