// The production transport: libcurl, TLS verified against the given CA file with host-name
// checking, redirects and proxies as the original client handled them, no cookies kept.
#pragma once

#include <memory>

#include "quonserver/service/http_transport.h"

namespace quonserver::service {

class CurlTransport final : public HttpTransport {
 public:
  // With reuseConnections false every request opens and closes its own connection.
  explicit CurlTransport(bool reuseConnections = true);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  HttpResponse perform(const HttpRequest& request) override;

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  bool reuseConnections_;
};

}  // namespace quonserver::service
