// SPDX-License-Identifier: Apache-2.0
// SHA-256 through OpenSSL's EVP interface.
#include "quonserver/text/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace quonserver::text {

// Deleter for ctx_: the OpenSSL context is freed whenever the hasher goes, including when the
// constructor throws after EVP_MD_CTX_new succeeded.
void Sha256::Free::operator()(evp_md_ctx_st* ctx) const {
  EVP_MD_CTX_free(ctx);
}

// A null context and a failed init both throw; ctx_ is already built by then, so a context that
// failed to init is still freed.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 cannot be set up");
}

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("SHA-256 of the document failed");
}

std::string Sha256::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Finalizing spends the context, which is why the hasher takes no more input afterwards.
  if (EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1)
    throw std::runtime_error("SHA-256 of the document failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  // Each byte becomes two digits, high nibble first: 0x3a gives "3a", so SHA-256's 32 bytes give
  // 64 digits.
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hexDigest();
}

}  // namespace quonserver::text
