/*
 * Parses a UTC timestamp into a StartTimePoint by walking one position index through the text.
 * Small helpers read a fixed number of digits or one separator, and each advances pos only on
 * success. The date is validated through year_month_day, the time fields by range, and a fraction
 * is summed into nanoseconds. Every failure becomes an error that quotes the text and names what
 * was expected.
 */
#include "tavo-session/start_time.h"

#include <string>

#include "common/quote.h"

namespace tavo_session {
namespace {

// Reads exactly `count` digits at `pos`; false when there are fewer.
bool readDigits(std::string_view text, std::size_t& pos, std::size_t count, int& value) {
  // Comparing the remainder avoids overflow in pos + count, and pos never exceeds size because
  // every helper advances only within the text.
  if (text.size() - pos < count) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    // On a non-digit pos is left unchanged, though value holds a partial number that the caller
    // discards by failing.
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool isDigit(std::string_view text, std::size_t pos) {
  return pos < text.size() && text[pos] >= '0' && text[pos] <= '9';
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

common::Error failure(std::string_view text, std::string_view what) {
  std::string message = "parsing time ";
  message += common::quote(text);
  message += ": ";
  message += what;
  return common::Error(std::move(message));
}

}  // namespace

common::Result<StartTimePoint> parseStartTime(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  int yearValue = 0, monthValue = 0, dayValue = 0, hour = 0, minute = 0, second = 0;
  if (!readDigits(text, pos, 4, yearValue) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, monthValue) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, dayValue) || !expect(text, pos, 'T')) {
    return failure(text, "expected a date as YYYY-MM-DDT");
  }
  // Checked before building the date so an invalid month gets its own message.
  if (monthValue < 1 || monthValue > 12) return failure(text, "month out of range");
  const year_month_day date{year{yearValue}, month{static_cast<unsigned>(monthValue)},
                            day{static_cast<unsigned>(dayValue)}};
  // ok() checks the day against the month and leap years: 2023-02-29 fails while 2024-02-29
  // passes.
  if (dayValue < 1 || !date.ok()) return failure(text, "day out of range");

  // One hour digit is read only when the next character is not a digit: for "T6:07" it is ':',
  // giving one digit. "T123:" reads 12 and then fails at the expected ':'.
  const std::size_t hourDigits = isDigit(text, pos + 1) ? 2 : 1;
  if (!readDigits(text, pos, hourDigits, hour) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, minute) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, second)) {
    return failure(text, "expected a time as hh:mm:ss");
  }
  if (hour > 23) return failure(text, "hour out of range");
  if (minute > 59) return failure(text, "minute out of range");
  if (second > 59) return failure(text, "second out of range");

  std::int64_t nanoseconds = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    if (!isDigit(text, pos)) return failure(text, "expected fractional seconds");
    // Scale starts at tenths of a second in nanoseconds: ".25" gives 2*100,000,000 + 5*10,000,000
    // = 250,000,000. After nine digits integer division brings scale to 0, so later digits are
    // still consumed but add nothing.
    int scale = 100'000'000;
    for (; isDigit(text, pos); ++pos) {
      nanoseconds += (text[pos] - '0') * scale;
      scale /= 10;  // digits beyond the ninth add nothing
    }
  }
  // Anything left over, such as a zone 'Z' or a trailing space, is refused.
  if (pos != text.size()) {
    return failure(text, "extra text " + common::quote(text.substr(pos)));
  }

  StartTimePoint point;
  // Calendar arithmetic in whole seconds keeps years 1 to 9999 in range.
  point.seconds = sys_days{date} + hours{hour} + minutes{minute} + seconds{second};
  point.nanoseconds = nanoseconds;
  return point;
}

}  // namespace tavo_session
