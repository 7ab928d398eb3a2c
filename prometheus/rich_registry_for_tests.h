#pragma once

// A registry holding everything this client can expose, for the tests that
// hold the exposition formats to a reference: both kinds, constant and
// variable labels, texts that need every escape (quotes, backslashes,
// control bytes, DEL, UTF-8), empty texts and the special values.

#include <cfloat>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "prometheus/registry.h"

namespace prometheus::testing {

inline const std::string kNastyText =
    "q\"uote\\ back\nline\ttab\rcr'apos\x01\x1f\x7f \xc3\xbcn\xc3\xaf"
    "code \xe2\x82\xac";

// The gauges of the rich registry, "rich_gauge_<name>", by value.
inline std::vector<std::pair<std::string, double>> richGaugeValues() {
  return {
      {"zero", 0.0},
      {"negative_zero", -0.0},
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"negative_nan", -std::numeric_limits<double>::quiet_NaN()},
      {"plus_inf", std::numeric_limits<double>::infinity()},
      {"minus_inf", -std::numeric_limits<double>::infinity()},
      {"smallest_subnormal", 5e-324},
      {"largest", DBL_MAX},
      {"tenth", 0.1},
      {"third", 1.0 / 3},
      {"two_to_64", 1.8446744073709552e19},
      {"epoch_seconds", 1765843200.123456},
      {"tiny", 1e-5},
      {"big_integer", 123456789012345678.0},
      {"seventeen_digits", 0.30000000000000004},
  };
}

// Throws std::runtime_error when a registration or update is refused.
inline std::shared_ptr<Registry> makeRichRegistry() {
  auto registry = std::make_shared<Registry>();
  auto add = [&](std::shared_ptr<Collector> collector) {
    common::Status status = registry->registerCollector(std::move(collector));
    if (!status.ok()) throw std::runtime_error("registration refused: " + status.error().message());
  };
  for (const auto& [name, value] : richGaugeValues()) {
    auto gauge = std::make_shared<Gauge>(MetricOptions{"rich", "gauge", name, kNastyText, {}});
    gauge->set(value);
    add(gauge);
  }

  auto counter = std::make_shared<Counter>(
      MetricOptions{"rich", "", "events_total", "", {{"const", kNastyText}, {"zone", "eu"}}});
  counter->add(42);
  add(counter);
  auto infiniteCounter =
      std::make_shared<Counter>(MetricOptions{"rich", "", "overflow_total", "Went to +Inf.", {}});
  infiniteCounter->add(std::numeric_limits<double>::infinity());
  add(infiniteCounter);

  auto vec = std::make_shared<CounterVec>(
      MetricOptions{"rich", "", "requests_total", "Requests by code and path.", {{"host", "a"}}},
      std::vector<std::string>{"code", "path"});
  for (const auto& [labels, delta] : std::vector<std::pair<std::vector<std::string>, double>>{
           {{"200", "/"}, 7}, {{"500", kNastyText}, 0.5}, {{"", ""}, 0}}) {
    common::Status status = vec->add(labels, delta);
    if (!status.ok()) throw std::runtime_error("counter update refused: " + status.error().message());
  }
  add(vec);
  return registry;
}

// The number of families in the rich registry.
inline std::size_t richFamilyCount() { return richGaugeValues().size() + 3; }

}  // namespace prometheus::testing
