// The failures the service client raises: the transport gave no HTTP reply, the token
// endpoint's 200 reply was unusable, a URL cannot be requested at all, or a document could not
// be kept in its file.
#pragma once

#include <stdexcept>
#include <string>

namespace quonserver::service {

// No HTTP reply: refused, reset, timed out, TLS verification failed... The message names the
// URL (without its query string) and the reason.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The request was abandoned because its caller asked to stop (see
// Requester::cancelDownloadsWhen); names the URL. Nothing of the reply is kept.
class RequestCancelled : public TransportError {
 public:
  using TransportError::TransportError;
};

// A bounded request that got no 200 in its tries; names the URL (without its query string)
// and the last status.
class NotOkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A 200 token reply that does not carry a usable access token; names the URL and the member.
class TokenReplyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A URL that has no scheme or host, or a scheme other than http and https.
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
