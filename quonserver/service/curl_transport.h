// The production transport: libcurl, TLS verified against the given CA file with host-name
// checking, redirects and proxies as the original client handled them, no cookies kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "quonserver/service/http_transport.h"
#include "quonserver/time/time_source.h"

namespace quonserver::service {

// Bounds on a reply besides the idle time-out, so that a peer sending a byte now and then
// cannot hold a request for ever. Production keeps the defaults; tests shorten them.
struct ReplyDeadlines {
  // From sending the request to the end of the reply's headers; none: the request's time-out.
  std::optional<std::chrono::milliseconds> headers;
  // The body must average at least this rate over each window, counted from the end of the
  // headers: a 64 MiB document may take up to 4.5 hours, a trickle ends within two windows.
  std::size_t minBytesPerSecond = 4096;
  std::chrono::milliseconds window{30'000};
};

class CurlTransport final : public HttpTransport {
 public:
  // With reuseConnections false every request opens and closes its own connection. The
  // deadlines are kept on `time`'s steady clock, which must outlive this and move on its own:
  // libcurl waits in real time.
  explicit CurlTransport(const time::TimeSource& time, bool reuseConnections = true,
                         ReplyDeadlines deadlines = {});
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  HttpResponse perform(const HttpRequest& request) override;

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  bool reuseConnections_;
  ReplyDeadlines deadlines_;
};

}  // namespace quonserver::service
