// SPDX-License-Identifier: Apache-2.0
// Bounds on a reply besides the idle time-out, so that a peer sending a byte now and then
// cannot hold a request for ever.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace quonserver::service {

// Production keeps the defaults; tests shorten them.
struct ReplyDeadlines {
  // From sending the request to the end of the reply's headers; none: the request's time-out.
  std::optional<std::chrono::milliseconds> headers;
  // The body must average at least this rate over each window, counted from the end of the
  // headers: a 64 MiB document may take up to 4.5 hours, a trickle ends within two windows.
  std::size_t minBytesPerSecond = 4096;
  std::chrono::milliseconds window{30'000};
};

}  // namespace quonserver::service
