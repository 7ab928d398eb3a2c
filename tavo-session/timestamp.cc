/*
 * Writes UTC timestamps as fixed-width text. formatPrefix fills the first twenty characters from
 * gmtime_r, and both formatters append nine nanosecond digits at offset 20.
 */
#include "tavo-session/timestamp.h"

#include <cstring>

namespace tavo_session {
namespace {

// Writes the lowest `width` digits of value from right to left, padded with zeros: 7 with width 2
// gives "07", and any higher digits are dropped.
void putDigits(char* out, long value, int width) noexcept {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

void formatPrefix(char* out, time_t second) noexcept {
  tm parts{};
  gmtime_r(&second, &parts);
  putDigits(out, parts.tm_year + 1900L, 4);
  out[4] = '/';
  putDigits(out + 5, parts.tm_mon + 1L, 2);
  out[7] = '/';
  putDigits(out + 8, parts.tm_mday, 2);
  out[10] = ' ';
  putDigits(out + 11, parts.tm_hour, 2);
  out[13] = ':';
  putDigits(out + 14, parts.tm_min, 2);
  out[16] = ':';
  putDigits(out + 17, parts.tm_sec, 2);
  out[19] = '.';
}

}  // namespace

timespec wallClockNow() noexcept {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

void formatTimestamp(char* out, const timespec& time) noexcept {
  formatPrefix(out, time.tv_sec);
  putDigits(out + 20, time.tv_nsec, 9);
}

void TimestampFormatter::format(char* out, const timespec& time) noexcept {
  // valid_ covers the first call, because second_ starts at 0, which is itself a real second.
  if (!valid_ || time.tv_sec != second_) {
    formatPrefix(prefix_, time.tv_sec);
    second_ = time.tv_sec;
    valid_ = true;
  }
  std::memcpy(out, prefix_, sizeof prefix_);
  putDigits(out + 20, time.tv_nsec, 9);
}

}  // namespace tavo_session
