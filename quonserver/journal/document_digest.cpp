// SHA-256 through OpenSSL's EVP interface.
#include "quonserver/journal/document_digest.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace quonserver::journal {

std::string sha256Hex(std::string_view document) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A null context or any step not returning 1 throws. The || stops at the first failure, so no
  // later call runs on a context that has already failed.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), document.data(), document.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    throw std::runtime_error("SHA-256 of the document failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  // Each byte gives two digits, high nibble first: 0xA7 becomes "a7". SHA-256's 32 bytes therefore
  // give the 64 characters the journal keeps.
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace quonserver::journal
