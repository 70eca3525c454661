// SPDX-License-Identifier: Apache-2.0
// ECDSA P-256 keys and X.509 certificates through OpenSSL's EVP/X509 API.
#include "tools/sandbox/certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace quonserver::sandbox {
namespace {

// Generates test PKI material with OpenSSL. makeCertificateAuthority builds a self-signed P-256
// certificate, while makeServerCertificate parses a CA's PEM pair back into OpenSSL objects and
// uses it to sign a fresh P-256 leaf. Both share newCertificate for serial, validity and subject,
// addExtension for X.509v3 extensions, and finish for the PEM output. Every OpenSSL object sits in
// a unique_ptr with a per-type deleter, so each fail() throw frees whatever was allocated so far,
// and any failure reaches the caller as std::runtime_error.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Each message carries a common prefix followed by the step that failed.
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("certificate generation failed: ") + what);
}

KeyPtr makeKey() {
  // EVP_EC_gen returns null on failure, which the check turns into an exception.
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("EC key generation");
  return key;
}

// Runs the given PEM writer into a memory BIO, where the writer must return 1 on success, and then
// copies the BIO's buffer out. BIO_get_mem_data only points into the BIO, so the copy has to
// happen before bio is freed at the end of the scope.
std::string toPem(auto writer) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || writer(bio.get()) != 1) fail("PEM encoding");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

BioPtr memoryBio(const std::string& text) {
  // BIO_new_mem_buf reads the text in place, so `text` must outlive the returned BIO. The int cast
  // limits the input to INT_MAX bytes.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) fail("memory BIO");
  return bio;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names the issuer, so subjectKeyIdentifier=hash and
  // authorityKeyIdentifier=keyid:always can read the right keys. For the CA, the issuer and the
  // subject are the same certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // -1 appends the extension at the end, and ext is freed on return either way. On failure the
  // extension's short name, such as basicConstraints, names the step.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) fail(OBJ_nid2sn(nid));
}

CertPtr newCertificate(EVP_PKEY* key, const std::string& commonName, int validDays) {
  CertPtr cert(X509_new());
  if (!cert) fail("X509_new");
  // The version field value 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("serial number");
  // Clearing the top bit of the first byte leaves 127 random bits in a 128-bit big-endian value.
  serial[0] &= 0x7f;  // keep it positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // bn is freed on the error path too, because fail throws before the later BN_free.
  if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()))) {
    BN_free(bn);
    fail("serial number");
  }
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);  // tolerate small clock skew
  // The days are converted to seconds in long: 3650 days becomes 315,360,000 seconds.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(validDays) * 86400);
  // Only the public half goes into the certificate; the caller keeps the key for signing and for
  // the PEM output.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // A length of -1 lets OpenSSL take strlen. The subject ends up as O=quonserver sandbox plus
  // CN=commonName.
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("quonserver sandbox"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return cert;
}

CertificateAndKey finish(X509* cert, EVP_PKEY* key) {
  CertificateAndKey out;
  // Both PEMs are written unencrypted, since no cipher is passed.
  out.certificatePem = toPem([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
  out.privateKeyPem = toPem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

}  // namespace

CertificateAndKey makeCertificateAuthority(const std::string& commonName, int validDays) {
  KeyPtr key = makeKey();
  CertPtr cert = newCertificate(key.get(), commonName, validDays);
  // Setting the issuer equal to the subject, then signing with the certificate's own key, makes
  // the CA self-signed.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  // The extensions are added before X509_sign because the signature covers them. The subject key
  // identifier hashes this key, and server certificates later point to it through
  // authorityKeyIdentifier.
  addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) fail("signing the CA");
  return finish(cert.get(), key.get());
}

CertificateAndKey makeServerCertificate(const CertificateAndKey& ca,
                                        const std::vector<std::string>& dnsNames,
                                        const std::vector<std::string>& ipAddresses,
                                        int validDays) {
  // The CA arrives as PEM text, so both halves are parsed back; a pair from
  // makeCertificateAuthority round-trips here.
  BioPtr caCertBio = memoryBio(ca.certificatePem);
  CertPtr caCert(PEM_read_bio_X509(caCertBio.get(), nullptr, nullptr, nullptr));
  if (!caCert) fail("reading the CA certificate");
  BioPtr caKeyBio = memoryBio(ca.privateKeyPem);
  KeyPtr caKey(PEM_read_bio_PrivateKey(caKeyBio.get(), nullptr, nullptr, nullptr));
  if (!caKey) fail("reading the CA key");

  std::string san;
  for (const auto& dns : dnsNames) san += (san.empty() ? "" : ",") + ("DNS:" + dns);
  for (const auto& ip : ipAddresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  if (san.empty()) fail("a server certificate needs at least one name");
  // front() is reached only with a non-empty list, since an empty san has already thrown above.
  std::string commonName = !dnsNames.empty() ? dnsNames.front() : ipAddresses.front();

  KeyPtr key = makeKey();
  CertPtr cert = newCertificate(key.get(), commonName, validDays);
  // The issuer name is copied from the CA's subject so the chain links by name. The extensions get
  // the CA as issuer context so keyid:always finds its key identifier.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get()));
  addExtension(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), caCert.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), caCert.get(), NID_subject_alt_name, san);
  addExtension(cert.get(), caCert.get(), NID_authority_key_identifier, "keyid:always");
  // Signed with the CA's key, while finish emits the new leaf's own key.
  if (X509_sign(cert.get(), caKey.get(), EVP_sha256()) == 0) fail("signing the server certificate");
  return finish(cert.get(), key.get());
}

}  // namespace quonserver::sandbox
