// SPDX-License-Identifier: Apache-2.0
// SHA-256 in lower-case hex, at once and fed in pieces.
#include "quonserver/text/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace quonserver::testing {
namespace {

TEST(Sha256, KnownDigestsInLowerCaseHex) {
  EXPECT_EQ(text::sha256Hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(text::sha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(text::sha256Hex(std::string("a\0b", 3)), text::sha256Hex("a"));  // bytes, not C text
}

// The download feeds whatever pieces the network delivers; the digest must not depend on them.
TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  std::string document;
  for (int i = 0; i < 100000; ++i) document.push_back(static_cast<char>(i * 7919 % 251));
  const std::string whole = text::sha256Hex(document);
  for (std::size_t piece : {1u, 63u, 64u, 65u, 16384u, 99999u}) {
    text::Sha256 hash;
    for (std::size_t at = 0; at < document.size(); at += piece) {
      hash.update(std::string_view(document).substr(at, piece));
    }
    EXPECT_EQ(hash.hexDigest(), whole) << "pieces of " << piece;
  }
}

}  // namespace
}  // namespace quonserver::testing
