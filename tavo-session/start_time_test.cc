/*
 * Table tests for parseStartTime. Accepted forms are compared field by field against points built
 * with chrono calendar arithmetic, and a known epoch value checks that unixSeconds keeps the
 * fraction. Every malformed or impossible text in a list must fail with a non-empty message.
 */
#include "tavo-session/start_time.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tavo_session {
namespace {

using namespace std::chrono;

// Builds the expected point the way the parser does, from sys_days plus the time fields.
StartTimePoint at(year_month_day date, int h, int m, int s, std::int64_t ns) {
  return {sys_days{date} + hours{h} + minutes{m} + seconds{s}, ns};
}

TEST(StartTime, AcceptsTheDocumentedForms) {
  struct Case {
    const char* text;
    StartTimePoint want;
  } cases[] = {
      {"2023-04-05T06:07:08", at(2023y / 4 / 5, 6, 7, 8, 0)},
      {"2023-04-05T6:07:08", at(2023y / 4 / 5, 6, 7, 8, 0)},
      {"2023-04-05T23:59:59.5", at(2023y / 4 / 5, 23, 59, 59, 500'000'000)},
      {"2023-04-05T00:00:00,25", at(2023y / 4 / 5, 0, 0, 0, 250'000'000)},
      {"2023-04-05T00:00:00.123456789", at(2023y / 4 / 5, 0, 0, 0, 123'456'789)},
      {"2023-04-05T00:00:00.1234567899999", at(2023y / 4 / 5, 0, 0, 0, 123'456'789)},
      {"2024-02-29T12:00:00", at(2024y / 2 / 29, 12, 0, 0, 0)},
      {"1970-01-01T00:00:00", at(1970y / 1 / 1, 0, 0, 0, 0)},
      {"0001-01-01T00:00:00", at(1y / 1 / 1, 0, 0, 0, 0)},
      {"9999-12-31T23:59:59.999999999", at(9999y / 12 / 31, 23, 59, 59, 999'999'999)},
  };
  // Seconds and nanoseconds are compared separately so a failure shows which part differs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseStartTime(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->seconds, c.want.seconds);
    EXPECT_EQ(parsed->nanoseconds, c.want.nanoseconds);
  }
}

TEST(StartTime, UnixSecondsKeepTheFraction) {
  auto parsed = parseStartTime("2009-02-13T23:31:30.25");
  ASSERT_TRUE(parsed.ok());
  // 2009-02-13T23:31:30 UTC is Unix time 1234567890, so only the quarter second tests the fraction
  // in the double sum.
  EXPECT_DOUBLE_EQ(parsed->unixSeconds(), 1234567890.25);
}

TEST(StartTime, RefusesZonesTrailingTextAndImpossibleDates) {
  // Covers zone designators, a trailing space or bare '.', a space instead of 'T', short date
  // fields, impossible dates, hour 24 or three hour digits, one-digit minutes or seconds, a
  // missing hour, and empty text.
  for (const char* text : {
           "2023-04-05T06:07:08Z",
           "2023-04-05T06:07:08+02:00",
           "2023-04-05T06:07:08.5Z",
           "2023-04-05T06:07:08 ",
           "2023-04-05T06:07:08.",
           "2023-04-05 06:07:08",
           "2023-04-05",
           "23-04-05T06:07:08",
           "2023-4-05T06:07:08",
           "2023-04-5T06:07:08",
           "2023-13-01T00:00:00",
           "2023-00-01T00:00:00",
           "2023-02-29T00:00:00",
           "2023-04-31T00:00:00",
           "2023-04-00T00:00:00",
           "2023-04-05T24:00:00",
           "2023-04-05T123:00:00",
           "2023-04-05T06:60:00",
           "2023-04-05T06:07:60",
           "2023-04-05T06:7:08",
           "2023-04-05T06:07:8",
           "2023-04-05T:07:08",
           "",
       }) {
    SCOPED_TRACE(text);
    auto parsed = parseStartTime(text);
    // ASSERT stops at the first accepted text, so error() is never read on a success.
    ASSERT_FALSE(parsed.ok());
    EXPECT_FALSE(parsed.error().message().empty());
  }
}

}  // namespace
}  // namespace tavo_session
