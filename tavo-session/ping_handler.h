#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/sync.h"
#include "http/types.h"
#include "tavo-session/metrics_holder.h"
#include "tavo-session/session_logger.h"
#include "tavo-session/watcher.h"

namespace tavo_session {

// What the ping handler may do with the last-ping gauge.
class GaugeSetter {
 public:
  virtual ~GaugeSetter() = default;
  virtual void set(double value) = 0;
};

// What the ping handler may do with the ping counter.
class GaugeAdder {
 public:
  virtual ~GaugeAdder() = default;
  virtual void add(double delta) = 0;
};

// Adapts any metric with set(double) / add(double) to the two interfaces.
template <typename Metric>
class MetricSetter final : public GaugeSetter {
 public:
  explicit MetricSetter(std::shared_ptr<Metric> metric) : metric_(std::move(metric)) {}
  void set(double value) override { metric_->set(value); }

 private:
  std::shared_ptr<Metric> metric_;
};

template <typename Metric>
class MetricAdder final : public GaugeAdder {
 public:
  explicit MetricAdder(std::shared_ptr<Metric> metric) : metric_(std::move(metric)) {}
  void add(double delta) override { metric_->add(delta); }

 private:
  std::shared_ptr<Metric> metric_;
};

// The "/ping" endpoint. Each ping is handed to the idle watcher through
// `pings`; a handed-over ping is counted and answered with the latest usage
// sample (plus the new idle expiry), a ping that meets a session being ended
// gets 503. Nothing of the request is looked at. Safe for concurrent pings.
struct PingHandler {
  Logger& logger;
  Logger& debug;
  const common::CancelContext& ctx;
  std::chrono::nanoseconds idle;  // <= 0: no idle limit
  PingQueue& pings;
  GaugeSetter& lastPing;
  GaugeAdder& pingCount;
  const MetricsHolder& metrics;

  // Returns at once; the answer goes out once `pings` has settled the ping.
  // The handler must outlive the watcher's end, which settles every ping.
  void serveHttp(std::shared_ptr<http::ResponseWriter> writer, const http::Request& request) const;
};

// The ping answer: the record as one compact JSON object in field order,
// then a line feed.
std::string encodePingAnswer(const MetricsDto& record);

// A 64-bit float as a JSON number, in the shortest form that reads back as
// the same value: plain decimal for magnitudes from 1e-6 up to below 1e21,
// exponent form ("1.5e-7", "1e+21") outside that range. JSON has no form
// for NaN and the infinities; they are written as 0.
std::string formatJsonNumber(double value);

// The refusal body, exactly 32 bytes.
inline constexpr std::string_view kPingRefusalBody = R"({"error": "cannot process ping"})";

}  // namespace tavo_session
