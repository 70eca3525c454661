// SPDX-License-Identifier: Apache-2.0
// The bound on a decoded body without a cap: how far and how much it inflates tells a
// compression bomb from a large document, and a cap set by the operator alone decides.
#include "quonserver/service/body_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace quonserver::service {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

struct InflationCase {
  const char* name;
  std::size_t cap;         // 0: no "maxDocumentBytes"
  std::uint64_t encoded;   // bytes on the wire when the decoded pieces come
  std::size_t decodedMiB;  // whole MiB decoded
  std::size_t extraBytes;  // and this many more
  const char* failure;     // empty: taken whole
};

void PrintTo(const InflationCase& c, std::ostream* os) {
  *os << c.name;
}

class Inflation : public ::testing::TestWithParam<InflationCase> {};

TEST_P(Inflation, StopsOnlyABombWithoutACap) {
  const InflationCase& c = GetParam();
  HttpRequest request;
  request.maxBody = c.cap;
  std::string body;
  BodySink sink(request, body);
  const std::string piece(kMiB, '\0');
  bool taken = true;
  for (std::size_t i = 0; taken && i < c.decodedMiB; ++i)
    taken = sink.takeDecoded(piece, c.encoded);
  if (taken && c.extraBytes > 0)
    taken = sink.takeDecoded(std::string(c.extraBytes, '\0'), c.encoded);
  EXPECT_EQ(taken, std::string(c.failure).empty());
  EXPECT_EQ(sink.failure(), c.failure);
  // What was kept before the stop stays within the bound that stopped it.
  if (!taken) {
    EXPECT_LE(body.size(),
              c.cap > 0 ? c.cap : std::max<std::uint64_t>(kBombFloor, kBombRatio * c.encoded));
  }
}

const char* const kBomb =
    "reply inflates past 67108864 bytes at more than 100 times its compressed size: refused as "
    "a compression bomb (\"maxDocumentBytes\" set lets it grow to that cap instead)";

INSTANTIATE_TEST_SUITE_P(
    Bodies, Inflation,
    ::testing::Values(
        // Up to 64 MiB any ratio passes; past it, only more than 100 to 1 stops.
        InflationCase{"AnyRatioUpToTheFloor", 0, 1, 64, 0, ""},
        InflationCase{"PastTheFloorAtAThousandToOne", 0, 64 * 1024, 64, 1, kBomb},
        InflationCase{"PastTheFloorAtAHundredToOne", 0, 680 * 1024, 66, 0, ""},
        InflationCase{"PastTheFloorJustAboveAHundredToOne", 0, 670 * 1024, 66, 0, kBomb},
        // A cap the operator set is the one bound, whatever the ratio.
        InflationCase{"ACapAboveTakesIt", 128 * kMiB, 1, 70, 0, ""},
        InflationCase{"ACapBelowStopsFirst", 16 * kMiB, 1, 17, 0,
                      "reply larger than 16777216 bytes once decoded"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quonserver::service
