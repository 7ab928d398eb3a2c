// The -t start-time parser on any text. It must accept exactly the form
// YYYY-MM-DDTh[h]:mm:ss[(.|,)digits] with valid calendar fields, and what it
// accepts must be the instant the text names: the same calendar fields, the
// first nine fraction digits as nanoseconds, and a canonical rendering of
// that instant (through the stamp formatter) parses back to it.
//
// The reference reading below splits the text at its separators instead of
// walking it with a cursor, so that it does not share the parser's mistakes.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "tavo-session/start_time.h"
#include "tavo-session/timestamp.h"

namespace {

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "start-time property failed: %s\n", what);
  std::abort();
}

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int number(std::string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

struct Expected {
  std::chrono::sys_seconds seconds;
  std::int64_t nanoseconds = 0;
};

// The instant `text` names, or nothing when it is not in the accepted form.
std::optional<Expected> referenceReading(std::string_view text) {
  using namespace std::chrono;
  const std::size_t t = text.find('T');
  if (t != 10) return std::nullopt;
  const std::string_view date = text.substr(0, 10);
  if (date[4] != '-' || date[7] != '-') return std::nullopt;
  const std::string_view yearText = date.substr(0, 4), monthText = date.substr(5, 2),
                         dayText = date.substr(8, 2);
  if (!allDigits(yearText) || !allDigits(monthText) || !allDigits(dayText)) return std::nullopt;

  std::string_view time = text.substr(11);
  std::string_view fraction;
  bool hasFraction = false;
  if (const std::size_t mark = time.find_first_of(".,"); mark != std::string_view::npos) {
    fraction = time.substr(mark + 1);
    time = time.substr(0, mark);
    hasFraction = true;
  }
  if (hasFraction && !allDigits(fraction)) return std::nullopt;
  const std::size_t firstColon = time.find(':');
  if (firstColon != 1 && firstColon != 2) return std::nullopt;
  const std::string_view hourText = time.substr(0, firstColon);
  const std::string_view rest = time.substr(firstColon + 1);
  if (rest.size() != 5 || rest[2] != ':') return std::nullopt;
  const std::string_view minuteText = rest.substr(0, 2), secondText = rest.substr(3, 2);
  if (!allDigits(hourText) || !allDigits(minuteText) || !allDigits(secondText)) return std::nullopt;

  const year_month_day ymd{year{number(yearText)}, month{static_cast<unsigned>(number(monthText))},
                           day{static_cast<unsigned>(number(dayText))}};
  if (!ymd.ok()) return std::nullopt;
  const int hour = number(hourText), minute = number(minuteText), second = number(secondText);
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;

  Expected expected;
  expected.seconds = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second};
  std::string nine(fraction.substr(0, 9));
  nine.resize(9, '0');
  expected.nanoseconds = number(nine);
  return expected;
}

// "YYYY-MM-DDThh:mm:ss.nnnnnnnnn" through the stamp formatter, whose form
// differs only in the two separators.
std::string canonical(const timespec& time, tavo_session::TimestampFormatter& formatter) {
  char fresh[tavo_session::kTimestampLength];
  char cached[tavo_session::kTimestampLength];
  tavo_session::formatTimestamp(fresh, time);
  formatter.format(cached, time);
  check(std::memcmp(fresh, cached, sizeof fresh) == 0,
        "the caching formatter disagrees with the plain one");
  std::string text(fresh, sizeof fresh);
  check(text[4] == '/' && text[7] == '/' && text[10] == ' ', "stamp separators");
  text[4] = '-';
  text[7] = '-';
  text[10] = 'T';
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One formatter for the whole run, as a session keeps one per stream, so
  // its per-second cache sees instants in every order.
  static tavo_session::TimestampFormatter formatter;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = tavo_session::parseStartTime(text);
  const auto expected = referenceReading(text);
  if (!parsed) {
    check(!expected, "a valid start time was refused");
    check(parsed.error().message().starts_with("parsing time "), "error text");
    return 0;
  }
  check(expected.has_value(), "an invalid start time was accepted");
  check(parsed->seconds == expected->seconds, "seconds differ from the text's fields");
  check(parsed->nanoseconds == expected->nanoseconds, "nanoseconds differ from the text's fraction");

  const timespec instant{static_cast<time_t>(parsed->seconds.time_since_epoch().count()),
                         static_cast<long>(parsed->nanoseconds)};
  const std::string rendered = canonical(instant, formatter);
  const auto again = tavo_session::parseStartTime(rendered);
  check(again.ok(), "the canonical form does not parse");
  check(*again == *parsed, "the canonical form names another instant");
  return 0;
}
