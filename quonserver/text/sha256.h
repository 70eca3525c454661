// SPDX-License-Identifier: Apache-2.0
// SHA-256 as 64 lower-case hex digits: of bytes at hand, or fed piece by piece as they arrive,
// so that a document is hashed while it downloads instead of read once more afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace quonserver::text {

class Sha256 {
 public:
  // Throws std::runtime_error when the hash cannot be set up.
  Sha256();
  void update(std::string_view bytes);
  // Of everything fed so far. The hasher is spent: feed it no more.
  std::string hexDigest();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

std::string sha256Hex(std::string_view bytes);

}  // namespace quonserver::text
