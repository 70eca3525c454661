// The CA file's faults, worded once for the transport and for a check of the configuration.
#include "quonserver/service/ca_file.h"

#include <boost/asio/ssl/context.hpp>

#include <filesystem>
#include <system_error>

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
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
  boost::system::error_code ec;
  if (std::filesystem::is_directory(caFile, fsError)) {
    context.add_verify_path(caFile, ec);
  } else {
    context.load_verify_file(caFile, ec);
  }
  if (ec) return unreadableCaMessage(caFile, ec.message());
  return std::nullopt;
}

}  // namespace quonserver::service
