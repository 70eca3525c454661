// SPDX-License-Identifier: Apache-2.0
// The CA file's faults, worded once for the transport and for a check of the configuration.
#include "quonserver/service/ca_file.h"

#include <filesystem>
#include <system_error>

#include "quonserver/net/tls_client.h"

namespace quonserver::service {

std::string missingCaMessage(const std::string& caFile) {
  return "Could not find a suitable TLS CA certificate bundle, invalid path: " + caFile;
}

std::string unreadableCaMessage(const std::string& caFile, const std::string& reason) {
  return "cannot read the CA certificates in " + caFile + ": " + reason;
}

std::optional<std::string> caFileFault(const std::string& caFile) {
  std::error_code fsError;
  if (!std::filesystem::exists(caFile, fsError)) return missingCaMessage(caFile);
  // Loaded as each connection loads it.
  boost::system::error_code ec;
  net::tlsClientContext({.anchors = caFile}, ec);
  if (ec) return unreadableCaMessage(caFile, ec.message());
  return std::nullopt;
}

}  // namespace quonserver::service
