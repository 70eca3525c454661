// SPDX-License-Identifier: Apache-2.0
// The one TLS client set-up: which certificates are trusted, and the server a handshake must
// prove to be, for the service client and the push channel alike.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>

namespace quonserver::net {

struct TlsTrust {
  // A CA file, or a folder of hashed CA files; empty for none.
  std::string anchors;
  // Whether the system's store is trusted as well. With it, missing `anchors` are skipped;
  // without it they are an error, since nothing would be trusted.
  bool systemStore = false;
};

// A client context that verifies the peer against `trust`. Read afresh for each connection, so
// replaced anchors take effect at the next one. Sets `ec` when the anchors cannot be read.
std::unique_ptr<boost::asio::ssl::context> tlsClientContext(const TlsTrust& trust,
                                                            boost::system::error_code& ec);

// Makes the handshake on `tls` (an SSL of such a context) prove the server is `host` (no
// brackets): a name goes in SNI and must match the certificate (no partial wildcards such as
// "f*.example.com"); an address must be one of the certificate's. False when OpenSSL refuses
// the name.
bool expectServer(SSL* tls, const std::string& host);

}  // namespace quonserver::net
