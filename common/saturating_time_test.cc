/*
 * Table-driven checks of the clamping helpers at both ends of the 64-bit range and just past them;
 * each row is traced with its inputs.
 */
#include "common/saturating_time.h"

#include <gtest/gtest.h>

#include <limits>

namespace common {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(SaturatingTimeTest, SumsAndProductsStopAtTheEndsOfTheRange) {
  struct Case {
    std::int64_t a, b, sum, product;
  };
  // Each row serves both functions: b is the addend and also the multiplier. {kMin, kMax} sums to
  // -1 with no overflow, while kMax / 2 + 1 doubled is kMax + 1 and clamps to kMax.
  const Case cases[] = {
      {2, 3, 5, 6},
      {-2, 3, 1, -6},
      {kMax, 0, kMax, 0},
      {kMax - 1, 1, kMax, kMax - 1},
      {kMax, 1, kMax, kMax},
      {kMax, kMax, kMax, kMax},
      {kMin, -1, kMin, kMax},
      {kMin + 1, -1, kMin, kMax},
      {kMin, kMax, -1, kMin},
      {kMax / 2 + 1, 2, kMax / 2 + 3, kMax},
      {-(kMax / 2 + 1), 2, -(kMax / 2) + 1, kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + ", " + std::to_string(c.b));
    EXPECT_EQ(saturatingAdd(nanoseconds(c.a), nanoseconds(c.b)), nanoseconds(c.sum));
    EXPECT_EQ(saturatingMultiply(nanoseconds(c.a), c.b), nanoseconds(c.product));
  }
}

TEST(SaturatingTimeTest, DeadlineBeyondTheClockIsNever) {
  const auto at = [](std::int64_t count) { return Clock::time_point(nanoseconds(count)); };
  struct Case {
    std::int64_t from, span;
    std::optional<Clock::time_point> deadline;
  };
  // The fourth row lands one past kMax (1'000 + kMax - 999) and so gives nullopt. {-5, kMin}
  // overflows downward and gives the clock's minimum.
  const Case cases[] = {
      {1'000, 500, at(1'500)},
      {1'000, -500, at(500)},
      {1'000, kMax - 1'000, at(kMax)},
      {1'000, kMax - 999, std::nullopt},
      {1'000, kMax, std::nullopt},
      {0, kMax, at(kMax)},
      {-5, kMin, at(kMin)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " + " + std::to_string(c.span));
    EXPECT_EQ(deadlineAfter(at(c.from), nanoseconds(c.span)), c.deadline);
  }
}

TEST(SaturatingTimeTest, WholeSecondsOfSumRoundDownWithoutOverflow) {
  struct Case {
    std::int64_t a, b, seconds;
  };
  // Rows trace the split. For kMax, each fraction is 854'775'807, and together they carry one
  // second. For kMin, each span splits as -9'223'372'037 s plus 145'224'192 ns, and those two
  // fractions carry nothing.
  const Case cases[] = {
      {1'700'000'000'400'000'000, 30'000'000'000, 1'700'000'030},
      // The two fractions carry a second.
      {1'700'000'000'600'000'000, 30'400'000'000, 1'700'000'031},
      {1'700'000'000'600'000'000, 30'399'999'999, 1'700'000'030},
      // Nanosecond sums here lie far beyond the 64-bit range.
      {1'797'471'571'067'072'167, kMax, 1'797'471'571 + 9'223'372'036},
      {1'797'471'571'167'072'167, kMax, 1'797'471'571 + 9'223'372'036 + 1},
      {kMax, kMax, 2 * 9'223'372'036 + 1},
      {kMin, kMin, 2 * -9'223'372'037},
      {-1, 0, -1},
      {-1'000'000'000, 0, -1},
      {-1'000'000'001, 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " + " + std::to_string(c.b));
    EXPECT_EQ(wholeSecondsOfSum(nanoseconds(c.a), nanoseconds(c.b)), c.seconds);
  }
}

}  // namespace
}  // namespace common
