// The digest of a body taken while it arrives equals the digest of the whole, whichever way it
// is hashed: here, on a thread, or on a thread until the buffer moves.
#include "quonserver/service/body_digest.h"

#include <gtest/gtest.h>

#include <string>

#include "quonserver/text/sha256.h"

namespace quonserver::testing {
namespace {

using service::BodyDigest;

struct DigestCase {
  const char* name;
  std::size_t reserved;  // what an announced length sized the buffer to; 0: none announced
  std::size_t size;      // what actually arrives
  std::size_t piece;
};

class BodyDigestTest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(BodyDigestTest, GivesTheDigestOfTheWholeBody) {
  const DigestCase& c = GetParam();
  std::string source(c.size, '\0');
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 131 % 251);
  std::string body;
  BodyDigest digest(body);
  for (std::size_t at = 0; at < source.size(); at += c.piece) {
    if (body.empty() && c.reserved > 0) body.reserve(c.reserved);
    body.append(source, at, c.piece);
    digest.appended();
  }
  EXPECT_EQ(digest.finish(), text::sha256Hex(source));
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

INSTANTIATE_TEST_SUITE_P(
    Bodies, BodyDigestTest,
    ::testing::Values(DigestCase{"SmallHashedHere", 100000, 100000, 16384},
                      DigestCase{"LargeWithoutLengthHashedHere", 0, 9 * kMiB, 256 * 1024},
                      DigestCase{"LargeHashedOnAThread", 9 * kMiB, 9 * kMiB, 256 * 1024 + 7},
                      // More than announced: the buffer moves, and hashing comes back here.
                      DigestCase{"LargeOutgrowingItsLength", 8 * kMiB, 12 * kMiB, 1 * kMiB}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quonserver::testing
