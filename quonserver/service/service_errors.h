// SPDX-License-Identifier: Apache-2.0
// The failures the service client raises: the transport gave no HTTP reply, the token
// endpoint's 200 reply was unusable (each saying which endpoint failed), a URL cannot be
// requested at all, or a document could not be kept in its file.
#pragma once

#include <stdexcept>
#include <string>

namespace quonserver::service {

// Which URL a failed request was at fault: the one asked for, or the token endpoint, asked
// on the way to it when the access token had to be refreshed. A caller that fetches one job's
// document tells the job's failure from the service's by it.
enum class Endpoint { requested, token };

// A request that failed at one endpoint; the message names its URL (without its query string).
class RequestError : public std::runtime_error {
 public:
  RequestError(Endpoint endpoint, const std::string& what)
      : std::runtime_error(what), endpoint_(endpoint) {}
  Endpoint endpoint() const noexcept { return endpoint_; }

 private:
  Endpoint endpoint_;
};

// No HTTP reply: refused, reset, timed out, TLS verification failed... The message names the
// URL (without its query string) and the reason.
class TransportError : public RequestError {
 public:
  using RequestError::RequestError;
};

// The request was abandoned because its caller asked to stop (see
// Requester::cancelDownloadsWhen); names the URL. Nothing of the reply is kept.
class RequestCancelled : public TransportError {
 public:
  explicit RequestCancelled(const std::string& what) : TransportError(Endpoint::requested, what) {}
};

// A bounded request that got no 200 in its tries; names the URL (without its query string)
// and the last status. Token requests are never bounded, so this is the requested URL's.
class NotOkError : public RequestError {
 public:
  explicit NotOkError(const std::string& what) : RequestError(Endpoint::requested, what) {}
};

// A 200 token reply that does not carry a usable access token; names the URL and the member.
class TokenReplyError : public RequestError {
 public:
  explicit TokenReplyError(const std::string& what) : RequestError(Endpoint::token, what) {}
};

// A URL that has no scheme or host, or a scheme other than http and https. Start-up asks the
// service with a token before anything else does, so a bad token URL stops the relay there and,
// once it runs, this is the requested URL's.
class InvalidUrlError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A document could not be kept in the state folder (no file could be made, written or
// mapped); names the folder and the reason. The job fails, the relay goes on.
class DocumentFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quonserver::service
