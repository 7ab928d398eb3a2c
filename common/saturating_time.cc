/*
 * Arithmetic on nanosecond counts that clamps instead of wrapping. Each function tries the exact
 * operation with a compiler overflow check and picks the end of the range the true result lies
 * beyond only when that check fails, judging the direction from the operands' signs.
 * wholeSecondsOfSum never forms the full sum: it splits each span into floor seconds and a
 * non-negative fraction.
 */
#include "common/saturating_time.h"

namespace common {

using std::chrono::nanoseconds;

nanoseconds saturatingAdd(nanoseconds a, nanoseconds b) {
  nanoseconds::rep sum;
  if (!__builtin_add_overflow(a.count(), b.count(), &sum)) return nanoseconds(sum);
  // Overflow needs both operands of one sign, so the sign of b gives the direction; b cannot be
  // zero here.
  return b.count() > 0 ? nanoseconds::max() : nanoseconds::min();
}

nanoseconds saturatingMultiply(nanoseconds span, std::int64_t times) {
  nanoseconds::rep product;
  if (!__builtin_mul_overflow(span.count(), times, &product)) return nanoseconds(product);
  // Equal signs make the exact product positive, so kMin times -1 clamps to the maximum.
  return (span.count() < 0) == (times < 0) ? nanoseconds::max() : nanoseconds::min();
}

std::optional<Clock::time_point> deadlineAfter(Clock::time_point from, nanoseconds span) {
  const auto since = std::chrono::duration_cast<nanoseconds>(from.time_since_epoch());
  nanoseconds::rep sum;
  if (__builtin_add_overflow(since.count(), span.count(), &sum)) {
    // A deadline past the end of the clock's range means never; one below the range clamps to the
    // minimum instead.
    if (span > nanoseconds::zero()) return std::nullopt;
    return Clock::time_point::min();
  }
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(nanoseconds(sum)));
}

std::int64_t wholeSecondsOfSum(nanoseconds a, nanoseconds b) {
  constexpr std::int64_t kPerSecond = 1'000'000'000;
  // Whole seconds rounded down and a fraction in [0, 1 s): no step can
  // overflow, not even for the most negative span.
  struct Parts {
    std::int64_t whole, fraction;
  };
  const auto split = [](nanoseconds span) {
    // Division truncates toward zero, so -1'000'000'001 ns first splits as -1 s and -1 ns, then is
    // corrected to -2 s and 999'999'999 ns.
    Parts parts{span.count() / kPerSecond, span.count() % kPerSecond};
    if (parts.fraction < 0) {
      parts.fraction += kPerSecond;
      --parts.whole;
    }
    return parts;
  };
  const Parts first = split(a), second = split(b);
  const std::int64_t carry = first.fraction + second.fraction >= kPerSecond ? 1 : 0;
  return first.whole + second.whole + carry;
}

timespec toTimespec(std::chrono::nanoseconds span) {
  // Zero and negative spans both give a zero timeout, so ppoll returns at once.
  if (span.count() <= 0) return {0, 0};
  return {static_cast<time_t>(span.count() / 1'000'000'000),
          static_cast<long>(span.count() % 1'000'000'000)};
}

}  // namespace common
