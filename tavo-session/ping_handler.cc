/*
 * Builds the ping answer and serves /ping. formatJsonNumber takes the shortest round-trip digits
 * from std::to_chars in scientific form and lays them out as plain decimal or exponent text.
 * encodePingAnswer strings the record's six fields into one JSON object with it and
 * std::to_string. serveHttp offers each ping to the queue and answers only from the callback. A
 * ping that is not taken gets 503. Otherwise the handler stamps the last-ping gauge, counts the
 * ping and sends the latest sample with a fresh idle expiry.
 */
#include "tavo-session/ping_handler.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/saturating_time.h"

namespace tavo_session {
namespace {

// Neither answer names a content type of its own; both bodies are plain text
// to a reader that guesses the type from the content.
constexpr const char* kPingContentType = "text/plain; charset=utf-8";

}  // namespace

std::string formatJsonNumber(double value) {
  // Negative zero compares equal to 0, so it is printed as "0" too.
  if (!std::isfinite(value) || value == 0) return "0";
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  // Shortest round-trip digits in the form [-]d[.ddd]e(+|-)xx.
  bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  std::size_t e = text.find('e');
  std::string digits(1, text[0]);
  // For "1.23456e+02" the digits are "123456" and the exponent 2; a single digit such as "1e-06"
  // has no fraction to copy.
  if (e > 1) digits.append(text.substr(2, e - 2));
  std::string_view exponentText = text.substr(e + 1);
  // std::from_chars rejects a leading '+', so it is dropped first.
  if (exponentText.front() == '+') exponentText.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);

  // With k digits and the value being 0.digits times 10^n:
  int k = static_cast<int>(digits.size());
  int n = exponent + 1;
  std::string out = negative ? "-" : "";
  // Traced: 1e20 gives digits "1" and n 21, so 20 zeros follow. 123.456 gives n 3 and splits as
  // "123.456". 1e-6 gives n -5, so "0.000001". 1.5e-7 gives n -6, which falls through to the last
  // branch as "1.5e-7".
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += n - 1 >= 0 ? "e+" : "e-";
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

std::string encodePingAnswer(const MetricsDto& record) {
  std::string out;
  out.reserve(256);
  out += "{\"child_process_start_time_seconds\":";
  out += std::to_string(record.startTimeSeconds);
  out += ",\"child_process_measurement_time_seconds\":";
  out += std::to_string(record.measurementTimeSeconds);
  out += ",\"child_process_idle_expiry_time_seconds\":";
  out += std::to_string(record.idleExpiryTimeSeconds);
  out += ",\"child_process_cpu_seconds_total\":";
  out += formatJsonNumber(record.cpuTotalSeconds);
  out += ",\"child_process_cpu_recent_fraction_used\":";
  out += formatJsonNumber(record.cpuRecentFractionUsed);
  out += ",\"child_process_resident_memory_bytes\":";
  out += std::to_string(record.residentMemoryBytes);
  out += "}\n";
  return out;
}

void PingHandler::serveHttp(std::shared_ptr<http::ResponseWriter> writer,
                            const http::Request&) const {
  // The writer moves into the callback, which may run after serveHttp has returned, and `this` is
  // used there as well.
  pings.offer(ctx, [this, writer = std::move(writer)](bool taken) {
    if (!taken) {
      debug.printf("Received HTTP ping while shutting down");
      writer->send(
          http::Response{503, {{"Content-Type", kPingContentType}}, std::string(kPingRefusalBody)},
          [this](common::Status written) {
            if (!written) {
              logger.printf("Unable to write ping error response: {}", written.error().message());
            }
          });
      return;
    }
    debug.printf("Received HTTP ping");
    auto sinceEpoch = [] { return std::chrono::system_clock::now().time_since_epoch(); };
    lastPing.set(static_cast<double>(
                     std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch()).count()) /
                 1e9);
    pingCount.add(1);
    // This is a copy, so the expiry goes into the answer only and never into the holder.
    MetricsDto record = metrics.get();
    if (idle > std::chrono::nanoseconds(0)) {
      // Summed in whole seconds: in nanoseconds an idle limit of centuries
      // would overflow the sum.
      record.idleExpiryTimeSeconds = common::wholeSecondsOfSum(
          std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch()), idle);
    }
    writer->send(
        http::Response{200, {{"Content-Type", kPingContentType}}, encodePingAnswer(record)},
        [this](common::Status written) {
          if (!written) {
            logger.printf("Unable to write ping response JSON: {}", written.error().message());
          }
        });
  });
}

}  // namespace tavo_session
