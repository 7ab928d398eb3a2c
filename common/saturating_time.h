#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/clock.h"

// Time arithmetic that cannot overflow. Durations come from the command line
// in whole seconds and may be as long as a 64-bit count of nanoseconds holds;
// a deadline or a sum that wraps around would lie in the past and fire at
// once. Here such a value stays at the end of the range instead, which for a
// deadline means that it is never reached.
namespace common {

// a + b, or the end of the range that the exact sum lies beyond.
std::chrono::nanoseconds saturatingAdd(std::chrono::nanoseconds a, std::chrono::nanoseconds b);

// span * times, likewise.
std::chrono::nanoseconds saturatingMultiply(std::chrono::nanoseconds span, std::int64_t times);

// The moment `span` after `from`; nullopt when it lies beyond the steady
// clock's range, so far off that waiting for it means waiting forever.
// A negative span that would go below the range gives the clock's minimum.
std::optional<Clock::time_point> deadlineAfter(Clock::time_point from, std::chrono::nanoseconds span);

// (a + b) in whole seconds, rounded down, for any two spans: taken apart into
// whole seconds and fractions, the sum cannot leave the 64-bit range.
std::int64_t wholeSecondsOfSum(std::chrono::nanoseconds a, std::chrono::nanoseconds b);

// `span` as a ppoll timeout: a negative span is zero.
timespec toTimespec(std::chrono::nanoseconds span);

}  // namespace common
