// SPDX-License-Identifier: Apache-2.0
// The back-off: each of the relay's three rules gives today's delays, the spread stays within
// its bounds and is drawn from the injected source, and reset() starts over.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "quonserver/time/back_off.h"

namespace quonserver::time {
namespace {

// Whole seconds and fractions, as the configuration writes them: 10 and 10.0 are told apart.
Delay whole(std::int64_t s) {
  return WholeSeconds(s);
}
Delay fraction(double s) {
  return Seconds(s);
}

// Hands out the numbers it was given, in turn.
class FixedRandom : public RandomSource {
 public:
  explicit FixedRandom(std::vector<double> values) : values_(std::move(values)) {}
  double uniform() override { return values_.at(next_++ % values_.size()); }

 private:
  std::vector<double> values_;
  std::size_t next_ = 0;
};

struct SequenceCase {
  const char* name;
  BackOffFigures figures;
  std::optional<Delay> initial;
  std::vector<Delay> delays;  // after each of the first failures
};

void PrintTo(const SequenceCase& c, std::ostream* os) {
  *os << c.name;
}

class BackOffSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(BackOffSequence, GivesTheDelaysOfToday) {
  const SequenceCase& c = GetParam();
  FixedRandom random({0.999});  // drawn only with a jitter: none here
  std::vector<Delay> published;
  BackOff backOff(c.figures, &random, c.initial, [&](const Delay& d) { published.push_back(d); });
  std::vector<Delay> delays;
  std::vector<double> waits;
  for (std::size_t i = 0; i < c.delays.size(); ++i) {
    waits.push_back(backOff.next().count());
    delays.push_back(backOff.delay());
  }
  // Equal delays are equal in form too: a variant compares its alternative first.
  EXPECT_EQ(delays, c.delays);
  EXPECT_EQ(published, c.delays);
  for (std::size_t i = 0; i < delays.size(); ++i)
    EXPECT_DOUBLE_EQ(waits[i], lengthOf(c.delays[i]).count()) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, BackOffSequence,
    ::testing::Values(
        // The push channel: 10 before the first failure, grown before it is used.
        SequenceCase{"push",
                     {whole(5), 2, whole(60)},
                     whole(10),
                     {whole(20), whole(40), whole(60), whole(60)}},
        SequenceCase{
            "pushFractions",
            {whole(5), 1.5, whole(60)},
            whole(10),
            {fraction(15.0), fraction(22.5), fraction(33.75), fraction(50.625), whole(60)}},
        // The service's pause before retrying a refused request, and the worker's after a
        // failed pass: 10 s every time.
        SequenceCase{"serviceAndWorker",
                     BackOffFigures::fixed(whole(10)),
                     std::nullopt,
                     {whole(10), whole(10), whole(10)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BackOff, ResetStartsOverFromTheStartValue) {
  FixedRandom random({0});
  std::vector<Delay> published;
  BackOff backOff({whole(5), 2, whole(60)}, &random, whole(10),
                  [&](const Delay& d) { published.push_back(d); });
  backOff.next();
  backOff.next();
  backOff.reset();
  EXPECT_EQ(backOff.delay(), whole(5));
  EXPECT_DOUBLE_EQ(backOff.next().count(), 10);
  EXPECT_EQ(published, (std::vector<Delay>{whole(20), whole(40), whole(5), whole(10)}));
}

// The other growth cases (integers, fractions, floor, ceiling) are asserted through the push
// channel's factory, which stores and schedules what this computes.
TEST(BackOff, AnIntegerProductTooLargeForIntegersIsHeldAtTheCeiling) {
  const Delay huge = whole(std::int64_t{1} << 62);
  const Delay grown = grownDelay(huge, 4, huge);
  EXPECT_EQ(grown, huge);
  EXPECT_TRUE(std::holds_alternative<WholeSeconds>(grown));
  EXPECT_EQ(grownDelay(huge, 4, fraction(1e300)), fraction(4 * std::ldexp(1.0, 62)));
}

TEST(BackOff, TheJitterShortensEachWaitByUpToItsFractionAndLeavesTheDelayAlone) {
  // Draws at both ends of [0, 1) and between: the wait spans (delay × 0.75, delay].
  FixedRandom random({0.0, 0.5, 0.999999});
  BackOff backOff({whole(10), 2, whole(80), 0.25}, &random, whole(10));
  const std::vector<double> waits = {backOff.next().count(), backOff.next().count(),
                                     backOff.next().count()};
  EXPECT_DOUBLE_EQ(waits[0], 20);
  EXPECT_DOUBLE_EQ(waits[1], 40 * (1 - 0.25 * 0.5));
  EXPECT_NEAR(waits[2], 80 * 0.75, 1e-4);
  EXPECT_GT(waits[2], 80 * 0.75);
  EXPECT_EQ(backOff.delay(), whole(80));  // what hosts read is the delay, not the spread wait

  FixedRandom full({0.999999});
  BackOff widest(BackOffFigures::fixed(whole(10), 1.0), &full);
  const double w = widest.next().count();
  EXPECT_GT(w, 0);
  EXPECT_LT(w, 1e-4);
}

TEST(SystemRandom, DrawsWithinTheUnitInterval) {
  SystemRandom random;
  double low = 1, high = 0;
  for (int i = 0; i < 1000; ++i) {
    const double u = random.uniform();
    ASSERT_GE(u, 0);
    ASSERT_LT(u, 1);
    low = std::min(low, u);
    high = std::max(high, u);
  }
  EXPECT_LT(low, 0.1);  // not stuck at one value
  EXPECT_GT(high, 0.9);
}

}  // namespace
}  // namespace quonserver::time
