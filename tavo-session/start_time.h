#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace tavo_session {

// A UTC point in time with the full four-digit-year range, which a
// nanosecond count since the epoch cannot hold.
struct StartTimePoint {
  std::chrono::sys_seconds seconds;    // whole seconds since the Unix epoch
  std::int64_t nanoseconds = 0;        // 0 to 999,999,999

  // Seconds since the Unix epoch with the fraction, as peers receive it.
  double unixSeconds() const noexcept {
    return static_cast<double>(seconds.time_since_epoch().count()) +
           static_cast<double>(nanoseconds) / 1e9;
  }
  friend bool operator==(const StartTimePoint&, const StartTimePoint&) = default;
};

// Parses "YYYY-MM-DDThh:mm:ss[.fraction]" (hours with one or two digits, the
// fraction after '.' or ',' with any number of digits, digits past the ninth
// ignored), taken as UTC. No zone designator and no trailing text.
common::Result<StartTimePoint> parseStartTime(std::string_view text);

}  // namespace tavo_session
