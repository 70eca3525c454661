// SPDX-License-Identifier: Apache-2.0
// TLS client contexts and peer verification on OpenSSL.
#include "quonserver/net/tls_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include <filesystem>

namespace quonserver::net {

namespace ssl = boost::asio::ssl;

std::unique_ptr<ssl::context> tlsClientContext(const TlsTrust& trust,
                                               boost::system::error_code& ec) {
  ec.clear();
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  if (trust.systemStore) context->set_default_verify_paths(ec);
  // Nothing else reads `ec` between these lines, so clearing it here drops only a failure of
  // set_default_verify_paths.
  ec.clear();  // a machine without a system store still trusts the anchors
  std::error_code fsError;
  // An error from the existence check lands in `fsError` and counts as absent.
  const bool present = !trust.anchors.empty() && std::filesystem::exists(trust.anchors, fsError);
  // Without the system store, missing anchors are still loaded so that the load fails and sets
  // `ec`: systemStore false with no file at that path returns nullptr. With the system store,
  // missing anchors are skipped.
  if (present || (!trust.systemStore && !trust.anchors.empty())) {
    // A folder is added as a lookup path of hashed CA files; anything else is read as one CA file.
    if (std::filesystem::is_directory(trust.anchors, fsError)) {
      context->add_verify_path(trust.anchors, ec);
    } else {
      context->load_verify_file(trust.anchors, ec);
    }
    if (ec) return nullptr;
  }
  // The handshake then fails unless the server's chain verifies against what was loaded above.
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

bool expectServer(SSL* tls, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(tls);
  boost::system::error_code notAnAddress;
  boost::asio::ip::make_address(host, notAnAddress);
  // A host that parses as an IPv4 or IPv6 address is checked against the certificate's IP entries,
  // and no SNI is sent.
  if (!notAnAddress) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  // SNI carries host names only.
  if (!SSL_set_tlsext_host_name(tls, host.c_str())) return false;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // A length of 0 makes OpenSSL take the string's own length up to its NUL.
  return X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1;
}

}  // namespace quonserver::net
