// SPDX-License-Identifier: Apache-2.0
// Test-grade PKI: a self-signed CA and server certificates it signs (ECDSA P-256),
// as PEM text. The sandbox uses it for its own TLS; wire tests use it for theirs.
#pragma once

#include <string>
#include <vector>

namespace quonserver::sandbox {

struct CertificateAndKey {
  std::string certificatePem;
  std::string privateKeyPem;
};

// Self-signed CA certificate (basicConstraints CA:TRUE, keyCertSign).
CertificateAndKey makeCertificateAuthority(const std::string& commonName, int validDays = 3650);

// Server certificate signed by `ca`, with subjectAltName entries for the given DNS names and
// IP addresses (IPv4 or IPv6 text). The first DNS name (or IP) is also the common name.
CertificateAndKey makeServerCertificate(const CertificateAndKey& ca,
                                        const std::vector<std::string>& dnsNames,
                                        const std::vector<std::string>& ipAddresses,
                                        int validDays = 825);

}  // namespace quonserver::sandbox
