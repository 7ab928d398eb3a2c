/*
 * Tests the ping answer's number format and JSON layout, then PingHandler with recording fakes.
 * The fakes are a writer that keeps the response and can fail, and a gauge and a counter that keep
 * their values. A fixture takes waiting pings in place of the idle watcher. Each handler test
 * sends a ping, then takes it, closes the queue or cancels the context. It then checks the status,
 * the body, the metrics and the log lines that follow.
 */
#include "tavo-session/ping_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "tavo-session/tests/recording_logger.h"

namespace tavo_session {
namespace {

using testing::RecordingLogger;

TEST(FormatJsonNumber, ShortestRoundTripInECMAScriptForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {3.0, "3"},
      {-2.0, "-2"},
      {0.1, "0.1"},
      {0.25, "0.25"},
      {1.5, "1.5"},
      {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {123456789012.0, "123456789012"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {18446744073709551615.0, "18446744073709552000"},
  };
  // For 18446744073709551615.0 the nearest double is 2^64. Its shortest digits are the 17 of
  // "18446744073709552" with n 20, so three zeros are padded.
  for (const auto& c : cases) {
    EXPECT_EQ(formatJsonNumber(c.value), c.text) << "value " << c.text;
    if (c.value != 0) {
      // Every non-zero case must also read back through strtod as the very same double.
      EXPECT_EQ(std::strtod(formatJsonNumber(c.value).c_str(), nullptr), c.value);
    }
  }
}

// NaN and both infinities take the same early return as zero.
TEST(FormatJsonNumber, NonFiniteValuesBecomeZero) {
  EXPECT_EQ(formatJsonNumber(std::numeric_limits<double>::quiet_NaN()), "0");
  EXPECT_EQ(formatJsonNumber(std::numeric_limits<double>::infinity()), "0");
  EXPECT_EQ(formatJsonNumber(-std::numeric_limits<double>::infinity()), "0");
}

TEST(EncodePingAnswer, CompactObjectInFieldOrderWithLineFeed) {
  MetricsDto record;
  EXPECT_EQ(encodePingAnswer(record),
            "{\"child_process_start_time_seconds\":0,"
            "\"child_process_measurement_time_seconds\":0,"
            "\"child_process_idle_expiry_time_seconds\":0,"
            "\"child_process_cpu_seconds_total\":0,"
            "\"child_process_cpu_recent_fraction_used\":0,"
            "\"child_process_resident_memory_bytes\":0}\n");
  // The largest uint64 goes through std::to_string and stays exact, unlike a double field.
  record = MetricsDto{1700000000, 1700000123, 1700000153, 12.5, 0.0625, 18446744073709551615u};
  EXPECT_EQ(encodePingAnswer(record),
            "{\"child_process_start_time_seconds\":1700000000,"
            "\"child_process_measurement_time_seconds\":1700000123,"
            "\"child_process_idle_expiry_time_seconds\":1700000153,"
            "\"child_process_cpu_seconds_total\":12.5,"
            "\"child_process_cpu_recent_fraction_used\":0.0625,"
            "\"child_process_resident_memory_bytes\":18446744073709551615}\n");
}

// Records the answer, which may come from another thread; `answered`
// closes once it is there.
class RecordingWriter final : public http::ResponseWriter {
 public:
  // With `fail` set, every send reports a broken-pipe error to its callback.
  explicit RecordingWriter(bool fail = false) : fail_(fail) {}
  using http::ResponseWriter::send;
  void send(http::Response response, WrittenCallback written) override {
    sent = std::move(response);
    if (written) written(fail_ ? common::Status(common::Error("write response: Broken pipe"))
                               : common::Status());
    // This closes after the callback has run, so once `answered` is closed any log line from a
    // failed write is already there.
    answered.close();
  }
  std::optional<http::Response> sent;
  common::Event answered;

 private:
  bool fail_;
};

struct RecordingGauge final : GaugeSetter {
  void set(double v) override { value = v; }
  double value = 0;
};
struct RecordingCounter final : GaugeAdder {
  void add(double delta) override { value += delta; }
  double value = 0;
};

class PingHandlerTest : public ::testing::Test {
 protected:
  // Stands in for the watcher: takes the pings that wait.
  int takePings() {
    // The count of pings taken is what the tests compare.
    return pings.takeWaiting([] {});
  }

  RecordingLogger logger, debug;
  common::CancelContext ctx;
  PingQueue pings;
  RecordingGauge lastPing;
  RecordingCounter pingCount;
  DefaultMetricsHolder holder;
};

TEST_F(PingHandlerTest, HandedOverPingIsCountedAndAnsweredWithTheSampleAndItsExpiry) {
  MetricsDto sample{1700000000, 1700000100, 0, 2.5, 0.5, 4096};
  holder.set(sample);
  PingHandler handler{logger, debug, ctx, std::chrono::seconds(30), pings,
                      lastPing, pingCount, holder};
  auto before = std::chrono::system_clock::now();
  auto writer = std::make_shared<RecordingWriter>();
  handler.serveHttp(writer, http::Request{"GET", "/ping", {}});
  // serveHttp has returned without an answer, because the response waits until the ping is taken.
  EXPECT_FALSE(writer->answered.closed()) << "the ping waits for the watcher";
  EXPECT_EQ(takePings(), 1);
  ASSERT_TRUE(writer->answered.closed());
  auto after = std::chrono::system_clock::now();

  ASSERT_TRUE(writer->sent.has_value());
  EXPECT_EQ(writer->sent->status, 200u);
  auto seconds = [](auto timePoint) {
    return std::chrono::duration_cast<std::chrono::seconds>(timePoint.time_since_epoch()).count();
  };
  MetricsDto expected = sample;
  // The expected expiry is the whole seconds at the ping plus the 30 s limit; e.g. a ping at
  // 1700000100.7 s expects 1700000130.
  expected.idleExpiryTimeSeconds = seconds(before) + 30;
  // If a second boundary fell between before and after, the body may carry either second, so the
  // later one is accepted when it matches.
  if (seconds(after) != seconds(before)) {
    // The second turned during the ping: either value is right.
    MetricsDto later = sample;
    later.idleExpiryTimeSeconds = seconds(after) + 30;
    if (writer->sent->body == encodePingAnswer(later)) expected = later;
  }
  EXPECT_EQ(writer->sent->body, encodePingAnswer(expected));
  EXPECT_EQ(holder.get(), sample) << "the holder itself never gets the expiry";
  EXPECT_EQ(pingCount.value, 1);
  double beforeSeconds =
      std::chrono::duration<double>(before.time_since_epoch()).count();
  double afterSeconds = std::chrono::duration<double>(after.time_since_epoch()).count();
  // The gauge holds fractional seconds since the epoch, and the millisecond margin covers rounding
  // to double.
  EXPECT_GE(lastPing.value, beforeSeconds - 0.001);
  EXPECT_LE(lastPing.value, afterSeconds + 0.001);
  EXPECT_EQ(debug.count("Received HTTP ping"), 1);
}

TEST_F(PingHandlerTest, WithoutIdleLimitTheExpiryIsZero) {
  holder.set(MetricsDto{1, 2, 0, 3, 4, 5});
  PingHandler handler{logger, debug, ctx, std::chrono::nanoseconds(0), pings,
                      lastPing, pingCount, holder};
  auto writer = std::make_shared<RecordingWriter>();
  handler.serveHttp(writer, http::Request{"POST", "/ping", {}});
  EXPECT_EQ(takePings(), 1);
  ASSERT_TRUE(writer->answered.closed());
  // A zero limit leaves the sample's expiry of 0 as it was.
  EXPECT_EQ(writer->sent->body, encodePingAnswer(MetricsDto{1, 2, 0, 3, 4, 5}));
}

TEST_F(PingHandlerTest, PingWaitingWhenTheSessionIsCancelledGets503AndIsNotCounted) {
  PingHandler handler{logger, debug, ctx, std::chrono::seconds(30), pings,
                      lastPing, pingCount, holder};
  auto writer = std::make_shared<RecordingWriter>();
  handler.serveHttp(writer, http::Request{"GET", "/ping", {}});
  // No watcher takes it.
  EXPECT_FALSE(writer->answered.closed()) << "the ping must wait for the watcher";
  // Cancelling and then closing the queue settles the waiting ping with a refusal, and the refusal
  // is sent before close returns.
  ctx.cancel();
  pings.close();  // as the watcher does when it ends
  ASSERT_TRUE(writer->answered.closed());
  ASSERT_TRUE(writer->sent.has_value());
  EXPECT_EQ(writer->sent->status, 503u);
  EXPECT_EQ(writer->sent->body, "{\"error\": \"cannot process ping\"}");
  EXPECT_EQ(writer->sent->body.size(), 32u);
  // A refused ping touches neither the counter nor the last-ping gauge.
  EXPECT_EQ(pingCount.value, 0);
  EXPECT_EQ(lastPing.value, 0);
  EXPECT_EQ(debug.count("Received HTTP ping while shutting down"), 1);

  // A watcher that comes late finds no ping left to take.
  EXPECT_EQ(takePings(), 0);
}

TEST_F(PingHandlerTest, FailedWritesAreLogged) {
  PingHandler handler{logger, debug, ctx, std::chrono::nanoseconds(0), pings,
                      lastPing, pingCount, holder};
  auto failingWriter = std::make_shared<RecordingWriter>(true);
  handler.serveHttp(failingWriter, http::Request{"GET", "/ping", {}});
  EXPECT_EQ(takePings(), 1);
  ASSERT_TRUE(failingWriter->answered.closed());
  // With the context cancelled, the next ping is refused without any take or close, so its error
  // line follows at once.
  ctx.cancel();
  handler.serveHttp(std::make_shared<RecordingWriter>(true), http::Request{"GET", "/ping", {}});
  // There is one line per failure: the 200 path's message comes first and the 503 path's second.
  EXPECT_EQ(logger.lines(),
            (std::vector<std::string>{
                "Unable to write ping response JSON: write response: Broken pipe",
                "Unable to write ping error response: write response: Broken pipe"}));
}

}  // namespace
}  // namespace tavo_session
