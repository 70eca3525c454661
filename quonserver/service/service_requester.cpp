// SPDX-License-Identifier: Apache-2.0
// Token lifecycle and the authorised GET loop.
#include "quonserver/service/service_requester.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "quonserver/logging/redaction.h"
#include "quonserver/service/beast_transport.h"
#include "quonserver/service/form_encoding.h"
#include "quonserver/service/request_url.h"
#include "quonserver/service/service_errors.h"
#include "quonserver/service/url_join.h"
#include "quonserver/text/url_text.h"

namespace quonserver::service {

namespace {

// Seconds as callers give them, as the transport takes them; a time-out beyond a century is as
// good as none, and one that large would not fit.
std::chrono::nanoseconds transportTimeout(double seconds) {
  // A century is about 3.15e9 seconds, some 3.15e18 nanoseconds, which still fits the signed
  // 64-bit count std::chrono::nanoseconds guarantees; the min also brings an infinite time-out
  // down to that century.
  constexpr double kLongest = 100.0 * 365 * 24 * 3600;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      time::Seconds(std::min(seconds, kLongest)));
}

constexpr int kOk = 200;
constexpr int kUnauthorized = 401;

// now + seconds, saturating instead of overflowing for absurd lifetimes.
time::SteadyTime addSeconds(time::SteadyTime now, double seconds) {
  using Rep = time::Duration::rep;
  // The lifetime as a count of the clock's ticks, seconds × den / num: with a nanosecond period,
  // 2.5 seconds gives 2.5e9 ticks.
  const double ticks = seconds * static_cast<double>(time::Duration::period::den) /
                       static_cast<double>(time::Duration::period::num);
  // In double: the distance to the far end must not itself overflow.
  const double nowTicks = static_cast<double>(now.time_since_epoch().count());
  // How far now may move before leaving the representable range, toward max for a positive
  // lifetime and toward min for a negative one.
  const double room =
      (ticks >= 0 ? static_cast<double>(time::SteadyTime::max().time_since_epoch().count())
                  : static_cast<double>(time::SteadyTime::min().time_since_epoch().count())) -
      nowTicks;
  // Reaching that distance would overflow the integer sum, so the result is clamped. With now at
  // 1e18 ticks and a nanosecond max near 9.22e18, the room is about 8.22e18, so an expires_in of
  // 1e10 seconds (1e19 ticks) gives max.
  if (std::fabs(ticks) >= std::fabs(room)) {
    return ticks >= 0 ? time::SteadyTime::max() : time::SteadyTime::min();
  }
  // Only reached when the tick count fits the remaining room, so the cast and the addition stay in
  // range.
  return now + time::Duration(static_cast<Rep>(ticks));
}

}  // namespace

// Production delegates to the injecting constructor with a BeastTransport on socketTime and the
// class's default token time-out and reply cap.
ServiceRequester::ServiceRequester(const ModuleState& state, std::string authUrl,
                                   std::string clientId, std::string clientSecret,
                                   std::string refreshToken, time::TimeSource& time,
                                   const time::TimeSource& socketTime, RelayObserver& observer,
                                   time::BackOff retryPause)
    : ServiceRequester(state, std::move(authUrl), std::move(clientId), std::move(clientSecret),
                       std::move(refreshToken), std::make_unique<BeastTransport>(socketTime), time,
                       tokenTimeout, replyCap, observer, std::move(retryPause)) {}

// With accessToken_ empty and expires_ at now, the first getAccessToken always asks the token
// endpoint.
ServiceRequester::ServiceRequester(const ModuleState& state, std::string authUrl,
                                   std::string clientId, std::string clientSecret,
                                   std::string refreshToken,
                                   std::unique_ptr<HttpTransport> transport, time::TimeSource& time,
                                   double tokenTimeoutSeconds, std::size_t replyCapBytes,
                                   RelayObserver& observer, time::BackOff retryPause)
    : authUrl(std::move(authUrl)),
      clientId(std::move(clientId)),
      clientSecret(std::move(clientSecret)),
      refreshToken(std::move(refreshToken)),
      state_(state),
      observer_(observer),
      transport_(std::move(transport)),
      time_(time),
      retryPause_(std::move(retryPause)),
      tokenTimeout_(tokenTimeoutSeconds),
      replyCap_(replyCapBytes),
      expires_(time_.steadyNow()) {}

logging::Logger& ServiceRequester::log() const {
  return *state_.logger;
}

const std::string& ServiceRequester::caFile() const {
  return state_.cacertPath;
}

HttpResponse ServiceRequester::performUntilOk(HttpRequest& request, std::string_view requested,
                                              bool tokenRequest, const std::string& shownUrl,
                                              const RetryPolicy& policy) {
  // unauthorizedInARow counts consecutive 401s for the immediate-retry rule; tries counts non-200
  // answers against policy.attempts.
  int unauthorizedInARow = 0;
  int tries = 0;
  // The service's own endpoints are retried without end, so a refusal that lasts is told at
  // WARNING; a document's failures end in an ERROR of the worker instead.
  logging::FailureStreak* streak =
      policy.attempts == 0 ? &streaks_.try_emplace(shownUrl, shownUrl).first->second : nullptr;
  // Only when the stop token can fire is the caller's predicate wrapped, so that either the stop
  // or the caller's own condition cancels.
  if (interrupt_.stop_possible()) {
    request.cancelled = [interrupt = interrupt_, own = std::move(request.cancelled)] {
      return interrupt.stop_requested() || (own && own());
    };
  }
  for (;;) {
    // Checked before every attempt, so a stop that arrives during the pause ends the loop here
    // instead of sending again.
    if (request.cancelled && request.cancelled()) throw RequestCancelled(shownUrl + ": cancelled");
    if (policy.logUrlFirst) log().debug(shownUrl);
    // Headers are rebuilt for each attempt so the Authorization header is not repeated and carries
    // the token current after a 401 renewal.
    request.headers.clear();
    // getAccessToken may run its own unbounded loop on the token endpoint, and its TransportError
    // or TokenReplyError passes through this loop unchanged.
    if (policy.bearer) request.headers.emplace_back("Authorization", "Bearer " + getAccessToken());
    request.caFile = caFile();
    request.onReceived = [this](std::uint64_t received) { observer_.bytesReceived(received); };
    HttpResponse response = transport_->perform(request);
    // A transport failure is reported with status 0, since no HTTP status was received.
    observer_.serviceAttempt(requested, tokenRequest, response.error.empty() ? response.status : 0);
    // Cancellation is tested before the error text, so a cancelled transfer throws
    // RequestCancelled rather than TransportError.
    if (response.cancelled) throw RequestCancelled(shownUrl + ": " + response.error);
    if (!response.error.empty()) {
      // Transport failures are not retried: after being counted in the streak they throw at once,
      // tagged with the endpoint that failed.
      if (streak) streak->failed(log(), time_.steadyNow(), response.error);
      throw TransportError(tokenRequest ? Endpoint::token : Endpoint::requested,
                           shownUrl + ": " + response.error);
    }
    log().debug("%s: %d", shownUrl, response.status);
    if (response.status == kOk) {
      if (streak) streak->succeeded(log(), time_.steadyNow(), "answering 200");
      return response;
    }
    if (streak)
      streak->failed(log(), time_.steadyNow(), "status " + std::to_string(response.status));
    // Setting expires_ to now makes the next attempt's getAccessToken fetch a new token. For 401,
    // 401, 200: the first 401 retries without a pause or a counted try, the second pauses and
    // counts one try, and the third attempt, again with a fresh token, succeeds.
    if (policy.renewOn401 && response.status == kUnauthorized) {
      expires_ = time_.steadyNow();
      // One fresh token at once; a service that rejects that one too is not hammered.
      if (++unauthorizedInARow < 2) continue;
    } else {
      // Any other status ends the run of 401s, so a later 401 again gets its immediate retry.
      unauthorizedInARow = 0;
    }
    // attempts of 0 never gives up. With attempts of 3, three 500s throw "status 500 after 3
    // tries"; an immediately retried 401 is not counted.
    if (policy.attempts > 0 && ++tries >= policy.attempts) {
      throw NotOkError(shownUrl + ": status " + std::to_string(response.status) + " after " +
                       std::to_string(tries) + " tries");
    }
    // The pause takes interrupt_, so a stop can cut it short and the check at the loop's top then
    // throws.
    time_.sleepFor(retryPause_.next(), interrupt_);
  }
}

std::string ServiceRequester::getAccessToken() {
  const time::SteadyTime now = time_.steadyNow();
  // The cached token is handed out only while expires_ is strictly later than now; at equality it
  // is refreshed.
  if (accessToken_ && expires_ > now) return *accessToken_;

  HttpRequest request;
  request.method = "POST";
  request.url = prepareUrl(authUrl, {});
  request.body = encodeForm({{"client_id", clientId},
                             {"client_secret", clientSecret},
                             {"grant_type", "refresh_token"},
                             {"refresh_token", refreshToken}});
  request.timeout = transportTimeout(tokenTimeout_);
  request.maxBody = replyCap_;
  // The token endpoint is retried without limit, carries no bearer and does not renew on 401. Its
  // transport failures are tagged Endpoint::token, and the observer sees authUrl as the requested
  // URL.
  HttpResponse response =
      performUntilOk(request, authUrl, true, text::urlForLog(authUrl),
                     {.logUrlFirst = true, .bearer = false, .renewOn401 = false});
  takeTokenReply(Reply::fromBytes(std::move(response.body)));
  // takeTokenReply either stores a token or throws before returning, so the optional holds a value
  // here.
  return *accessToken_;
}

void ServiceRequester::takeTokenReply(const Reply& reply) {
  const std::string where = "token reply from " + text::urlForLog(authUrl);
  if (!reply.isJson()) throw TokenReplyError(where + " is not JSON");
  const nlohmann::json& value = reply.json();
  if (!value.is_object()) throw TokenReplyError(where + " is not a JSON object");
  auto token = value.find("access_token");
  if (token == value.end()) throw TokenReplyError(where + " has no \"access_token\"");
  if (!token->is_string()) throw TokenReplyError(where + ": \"access_token\" is not a string");
  // The token is taken before the lifetime is checked: a bad lifetime leaves the new token
  // stored but already expired, so the next call asks again.
  accessToken_ = token->get<std::string>();
  auto lifetime = value.find("expires_in");
  if (lifetime == value.end()) throw TokenReplyError(where + " has no \"expires_in\"");
  // Zero or negative lifetimes pass this check; they give an expiry at or before now, so the next
  // call refreshes.
  if (!lifetime->is_number() || !std::isfinite(lifetime->get<double>())) {
    throw TokenReplyError(where + ": \"expires_in\" is not a number of seconds");
  }
  // The lifetime is counted from after the reply arrived, not from when the request was sent.
  expires_ = addSeconds(time_.steadyNow(), lifetime->get<double>());
}

std::string ServiceRequester::urlOf(const std::string& path) const {
  return text::urlForLog(urlJoin(authUrl, path));
}

Reply ServiceRequester::get(const std::string& url, Params& params, double timeout,
                            bool authorizationRequired) {
  HttpRequest request;
  request.maxBody = replyCap_;
  // Zero attempts make this GET unbounded, and the reply is held in memory up to replyCap_.
  HttpResponse response = authorisedGet(request, url, params, timeout, authorizationRequired, 0);
  logReply(response.body);
  return Reply::fromBytes(std::move(response.body));
}

Document ServiceRequester::getBounded(const std::string& url, Params& params, double timeout,
                                      int attempts, const DownloadFolder& folder) {
  // Zero would mean unbounded in performUntilOk, so a bounded download needs at least one attempt.
  if (attempts < 1) throw std::invalid_argument("getBounded needs at least one attempt");
  // The file exists before the request, and the transport writes the body to its descriptor.
  FileHandle file = folder.create();
  HttpRequest request;
  request.maxBody = folder.maxDocumentBytes();
  request.bodyFile = file.fd();
  request.bodyFileFolder = folder.path();
  request.cancelled = downloadCancelled_;
  // Afterwards, a bodySize of zero takes the document from response.body; any other size maps that
  // many bytes of the file.
  HttpResponse response = authorisedGet(request, url, params, timeout, true, attempts);
  Document document =
      response.bodySize == 0
          ? Document::fromBytes(std::move(response.body), std::move(response.sha256))
          : Document::mapFile(std::move(file), response.bodySize, std::move(response.sha256),
                              folder.path());
  // A document is logged only when it is small JSON; nothing large is read for a record.
  if (document.size() <= kLoggedUpTo) logReply(document.bytes());
  return document;
}

void ServiceRequester::cancelDownloadsWhen(std::function<bool()> cancelled) {
  // The predicate is copied into each request when getBounded starts, so replacing it does not
  // affect a download already running.
  downloadCancelled_ = std::move(cancelled);
}

HttpResponse ServiceRequester::authorisedGet(HttpRequest& request, const std::string& url,
                                             Params& params, double timeout,
                                             bool authorizationRequired, int attempts) {
  // The caller's map is changed: output is set to json, overwriting any value already there.
  params["output"] = "json";
  // The observer and the streaks get the unjoined url, while messages show the joined one without
  // its query.
  const std::string realUrl = urlJoin(authUrl, url);
  const std::string shownUrl = text::urlForLog(realUrl);
  // Written as a negation so that zero, negative numbers and NaN are all rejected.
  if (!(timeout > 0)) {
    throw std::invalid_argument(shownUrl + ": time-out must be a positive number of seconds");
  }
  request.url = prepareUrl(realUrl, params);
  request.timeout = transportTimeout(timeout);
  return performUntilOk(request, url, false, shownUrl,
                        {.logUrlFirst = false,
                         .bearer = authorizationRequired,
                         .renewOn401 = true,
                         .attempts = attempts});
}

// The decoded value is logged; a body that is not JSON (a document, an empty body, an error
// page) is not. Nothing is decoded for a record nobody would see, and a large reply is not
// decoded into a tree for it at all: it is named by its size.
void ServiceRequester::logReply(std::string_view body) {
  // Returns before any copying or decoding when debug records would not be written.
  if (!log().wouldEmit(logging::DEBUG)) return;
  if (body.size() > kLoggedUpTo) {
    log().debug("<reply of %d bytes, too large to show>", body.size());
    return;
  }
  // The body is copied into a string to decode it.
  const Reply reply = Reply::fromBytes(std::string(body));
  if (reply.isJson()) log().debug(logging::redactedRepr(reply.json()));
}

}  // namespace quonserver::service
