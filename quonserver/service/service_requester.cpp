// Token lifecycle and the authorised GET loop.
#include "quonserver/service/service_requester.h"

#include <cmath>
#include <limits>

#include "quonserver/logging/redaction.h"
#include "quonserver/service/curl_transport.h"
#include "quonserver/service/form_encoding.h"
#include "quonserver/service/request_url.h"
#include "quonserver/service/service_errors.h"
#include "quonserver/service/url_join.h"

namespace quonserver::service {

namespace {

constexpr int kOk = 200;
constexpr int kUnauthorized = 401;

// now + seconds, saturating instead of overflowing for absurd lifetimes.
Clock::time_point addSeconds(Clock::time_point now, double seconds) {
  using Rep = Clock::duration::rep;
  const double ticks = seconds * static_cast<double>(Clock::duration::period::den) /
                       static_cast<double>(Clock::duration::period::num);
  // In double: the distance to the far end must not itself overflow.
  const double nowTicks = static_cast<double>(now.time_since_epoch().count());
  const double room =
      (ticks >= 0 ? static_cast<double>(Clock::time_point::max().time_since_epoch().count())
                  : static_cast<double>(Clock::time_point::min().time_since_epoch().count())) -
      nowTicks;
  if (std::fabs(ticks) >= std::fabs(room)) {
    return ticks >= 0 ? Clock::time_point::max() : Clock::time_point::min();
  }
  return now + Clock::duration(static_cast<Rep>(ticks));
}

}  // namespace

ServiceRequester::ServiceRequester(const ModuleState& state, std::string authUrl,
                                   std::string clientId, std::string clientSecret,
                                   std::string refreshToken)
    : ServiceRequester(state, std::move(authUrl), std::move(clientId), std::move(clientSecret),
                       std::move(refreshToken), std::make_unique<CurlTransport>(), steadyClock(),
                       threadSleeper()) {}

ServiceRequester::ServiceRequester(const ModuleState& state, std::string authUrl,
                                   std::string clientId, std::string clientSecret,
                                   std::string refreshToken,
                                   std::unique_ptr<HttpTransport> transport, Clock& clock,
                                   Sleeper& sleeper, double tokenTimeoutSeconds)
    : authUrl(std::move(authUrl)),
      clientId(std::move(clientId)),
      clientSecret(std::move(clientSecret)),
      refreshToken(std::move(refreshToken)),
      state_(state),
      transport_(std::move(transport)),
      clock_(clock),
      sleeper_(sleeper),
      tokenTimeout_(tokenTimeoutSeconds),
      expires_(clock_.now()) {}

std::string ServiceRequester::getAccessToken() {
  const Clock::time_point now = clock_.now();
  if (accessToken_ && expires_ > now) return *accessToken_;

  HttpRequest request;
  request.method = "POST";
  request.url = prepareUrl(authUrl, {});
  request.body = encodeForm({{"client_id", clientId},
                             {"client_secret", clientSecret},
                             {"grant_type", "refresh_token"},
                             {"refresh_token", refreshToken}});
  request.timeout = tokenTimeout_;
  HttpResponse response;
  for (;;) {
    state_.logger->debug(authUrl);
    request.caFile = state_.cacertPath;
    response = transport_->perform(request);
    if (!response.error.empty()) {
      throw TransportError(urlWithoutQuery(authUrl) + ": " + response.error);
    }
    state_.logger->debug("%s: %d", authUrl, response.status);
    if (response.status == kOk) break;
    sleeper_.sleep(retryPause);
  }
  takeTokenReply(response.body);
  return *accessToken_;
}

void ServiceRequester::takeTokenReply(const std::string& body) {
  const std::string where = "token reply from " + urlWithoutQuery(authUrl);
  nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
  if (reply.is_discarded()) throw TokenReplyError(where + " is not JSON");
  if (!reply.is_object()) throw TokenReplyError(where + " is not a JSON object");
  auto token = reply.find("access_token");
  if (token == reply.end()) throw TokenReplyError(where + " has no \"access_token\"");
  if (!token->is_string()) throw TokenReplyError(where + ": \"access_token\" is not a string");
  // The token is taken before the lifetime is checked: a bad lifetime leaves the new token
  // stored but already expired, so the next call asks again.
  accessToken_ = token->get<std::string>();
  auto lifetime = reply.find("expires_in");
  if (lifetime == reply.end()) throw TokenReplyError(where + " has no \"expires_in\"");
  if (!lifetime->is_number() || !std::isfinite(lifetime->get<double>())) {
    throw TokenReplyError(where + ": \"expires_in\" is not a number of seconds");
  }
  expires_ = addSeconds(clock_.now(), lifetime->get<double>());
}

std::string ServiceRequester::urlOf(const std::string& path) const {
  return urlWithoutQuery(urlJoin(authUrl, path));
}

Reply ServiceRequester::get(const std::string& url, Params& params, double timeout,
                            bool authorizationRequired) {
  params["output"] = "json";
  const std::string realUrl = urlJoin(authUrl, url);
  const std::string shownUrl = urlWithoutQuery(realUrl);
  if (!(timeout > 0)) {
    throw std::invalid_argument(shownUrl + ": time-out must be a positive number of seconds");
  }
  HttpRequest request;
  request.url = prepareUrl(realUrl, params);
  request.timeout = timeout;

  HttpResponse response;
  int unauthorizedInARow = 0;
  for (;;) {
    request.headers.clear();
    if (authorizationRequired)
      request.headers.emplace_back("Authorization", "Bearer " + getAccessToken());
    request.caFile = state_.cacertPath;
    response = transport_->perform(request);
    if (!response.error.empty()) throw TransportError(shownUrl + ": " + response.error);
    state_.logger->debug("%s: %d", shownUrl, response.status);
    if (response.status == kOk) break;
    if (response.status == kUnauthorized) {
      expires_ = clock_.now();
      // One fresh token at once; a service that rejects that one too is not hammered.
      if (++unauthorizedInARow < 2) continue;
    } else {
      unauthorizedInARow = 0;
    }
    sleeper_.sleep(retryPause);
  }

  try {
    nlohmann::json rsp = nlohmann::json::parse(response.body);
    state_.logger->debug(logging::redactedRepr(rsp));
    return Reply::fromJson(std::move(rsp));
  } catch (...) {
    // Not JSON (a document, an empty body, an error page): the raw bytes are the reply.
    return Reply::fromBytes(std::move(response.body));
  }
}

}  // namespace quonserver::service
