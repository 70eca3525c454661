// SPDX-License-Identifier: Apache-2.0
// The client of the back-end REST service: keeps an OAuth access token fresh (refresh-token
// grant) and performs authorised GETs that are retried until the service answers 200.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "quonserver/base/relay_observer.h"
#include "quonserver/logging/failure_streak.h"
#include "quonserver/service/http_transport.h"
#include "quonserver/service/requester.h"
#include "quonserver/state/module_state.h"
#include "quonserver/time/back_off.h"
#include "quonserver/time/time_source.h"

namespace quonserver::service {

class ServiceRequester : public Requester {
 public:
  // Pause before retrying a refused request, in seconds; spread by the relay's jitter.
  static constexpr int retryPauseSeconds = 10;
  // Time-out of every token request, in seconds.
  static constexpr double tokenTimeout = 10;
  // Most bytes a reply of the service's own endpoints may decode to: a job list of tens of
  // thousands of jobs fits many times over. Documents have their own bound (maxDocumentBytes).
  static constexpr std::size_t replyCap = std::size_t{16} << 20;

  // Production: BeastTransport; token expiry and pauses on `time`, the transfers' deadlines on
  // `socketTime`, a real clock (the network is waited for in real time); both must outlive this.
  // Sends nothing yet. Logs through `state.logger` and trusts `state.cacertPath`, both read at each
  // request. Every attempt and every piece of a reply as it arrives is told to `observer`, on
  // the requesting thread. `retryPause` spaces the attempts at a refusing endpoint.
  ServiceRequester(const ModuleState& state, std::string authUrl, std::string clientId,
                   std::string clientSecret, std::string refreshToken, time::TimeSource& time,
                   const time::TimeSource& socketTime, RelayObserver& observer = noObserver(),
                   time::BackOff retryPause = time::BackOff(
                       time::BackOffFigures::fixed(time::WholeSeconds(retryPauseSeconds))));
  // With an injected transport, the fixed pause; tokenTimeoutSeconds shortens the token
  // time-out and replyCapBytes the reply cap for tests.
  ServiceRequester(const ModuleState& state, std::string authUrl, std::string clientId,
                   std::string clientSecret, std::string refreshToken,
                   std::unique_ptr<HttpTransport> transport, time::TimeSource& time,
                   double tokenTimeoutSeconds = tokenTimeout, std::size_t replyCapBytes = replyCap,
                   RelayObserver& observer = noObserver(),
                   time::BackOff retryPause = time::BackOff(
                       time::BackOffFigures::fixed(time::WholeSeconds(retryPauseSeconds))));

  // The access token valid now, refreshed first when it has expired. Retries a refusing token
  // endpoint without limit; throws TransportError when no reply comes and TokenReplyError for
  // an unusable 200 reply.
  std::string getAccessToken();

  using Requester::get;
  Reply get(const std::string& url, Params& params, double timeout = 10,
            bool authorizationRequired = true) override;
  Document getBounded(const std::string& url, Params& params, double timeout, int attempts,
                      const DownloadFolder& folder) override;
  void cancelDownloadsWhen(std::function<bool()> cancelled) override;
  // Start-up's is the host's Ctrl-C; the worker's is the end of its stop's bound.
  void interruptRequestsWith(std::stop_token interrupt) override {
    interrupt_ = std::move(interrupt);
  }

  // The URL a request for `path` goes to, without its query: for messages.
  std::string urlOf(const std::string& path) const;

  // From when on the cached token is no longer handed out.
  time::SteadyTime expires() const { return expires_; }
  bool hasAccessToken() const { return accessToken_.has_value(); }

  const std::string authUrl;
  const std::string clientId;
  const std::string clientSecret;
  const std::string refreshToken;

 private:
  // Replies up to this size are logged decoded; the decoded tree of a larger one could cost
  // many times its size, so it is named by its size instead.
  static constexpr std::size_t kLoggedUpTo = std::size_t{64} << 10;

  // How a request is repeated until the service answers 200. Every other status pauses
  // (retryPause_) before the next attempt, except as set here.
  struct RetryPolicy {
    bool logUrlFirst;  // a record with the bare URL before each attempt
    bool bearer;       // "Authorization: Bearer <token>", the token asked for on each attempt
    bool renewOn401;   // a 401 expires the token and retries at once; a second in a row pauses
    int attempts = 0;  // > 0: give up with NotOkError after this many answers other than 200
  };
  // The one request loop of this client. Throws TransportError (naming shownUrl) when an
  // attempt gets no reply; returns the 200 response. Each attempt is reported as one of
  // `requested` (see RelayObserver::serviceAttempt).
  HttpResponse performUntilOk(HttpRequest& request, std::string_view requested, bool tokenRequest,
                              const std::string& shownUrl, const RetryPolicy& policy);
  // Fills `request` for a GET of `url` (output=json added to `params`) and performs it.
  HttpResponse authorisedGet(HttpRequest& request, const std::string& url, Params& params,
                             double timeout, bool authorizationRequired, int attempts);
  void logReply(std::string_view body);
  void takeTokenReply(const Reply& reply);
  // The module-wide logger and CA bundle, read at each use.
  logging::Logger& log() const;
  const std::string& caFile() const;

  const ModuleState& state_;
  RelayObserver& observer_;
  std::unique_ptr<HttpTransport> transport_;
  time::TimeSource& time_;
  time::BackOff retryPause_;
  double tokenTimeout_;
  std::size_t replyCap_;
  time::SteadyTime expires_;
  std::optional<std::string> accessToken_;
  // Failures in a row of each of the service's own endpoints, by URL without query.
  std::map<std::string, logging::FailureStreak> streaks_;
  // Given to every document request; empty: downloads run to their end.
  std::function<bool()> downloadCancelled_;
  std::stop_token interrupt_;
};

}  // namespace quonserver::service
