#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace prometheus {

// A small Prometheus metrics registry: gauges, counters (plain and with
// variable labels), constant labels, custom collectors, and a gather that
// returns every family in name order. Everything here is safe for concurrent
// use by any number of threads.

enum class MetricType { counter, gauge };

struct LabelPair {
  std::string name;
  std::string value;
  friend auto operator<=>(const LabelPair&, const LabelPair&) = default;
};

// One series of a family: its labels (sorted by name) and its value.
struct Sample {
  std::vector<LabelPair> labels;
  double value = 0;
};

// What a scrape shows of one metric name.
struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::gauge;
  std::vector<Sample> samples;  // sorted by label values
};

// "namespace_subsystem_name", leaving out empty parts.
std::string buildFullName(std::string_view nameSpace, std::string_view subsystem,
                          std::string_view name);

// The fixed description of one metric a collector may report: name, help,
// kind, constant labels and the names of its variable labels.
struct Descriptor {
  std::string fullName;
  std::string help;
  MetricType type = MetricType::gauge;
  std::map<std::string, std::string> constLabels;
  std::vector<std::string> variableLabels;
};

// Checks names and labels by Prometheus's rules: metric names
// [a-zA-Z_:][a-zA-Z0-9_:]*, label names [a-zA-Z_][a-zA-Z0-9_]* without the
// reserved "__" prefix, label values valid UTF-8, no label given twice.
common::Status validateDescriptor(const Descriptor& descriptor);

// One value that a collector reports for one of its descriptors.
struct CollectedValue {
  const Descriptor* descriptor = nullptr;        // one of the collector's own
  std::vector<std::string> variableLabelValues;  // in descriptor order
  double value = 0;
};

// Anything that contributes metrics to scrapes. `describe` must always return
// the same descriptors; `collect` is called on every gather, from any thread,
// and may report fewer values than described (or none).
class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<const Descriptor*> describe() const = 0;
  virtual common::Status collect(std::vector<CollectedValue>& out) const = 0;
};

// Options shared by Gauge, Counter and CounterVec.
struct MetricOptions {
  std::string nameSpace;
  std::string subsystem;
  std::string name;
  std::string help;
  std::map<std::string, std::string> constLabels;
};

class Gauge final : public Collector {
 public:
  explicit Gauge(MetricOptions options);
  void set(double value) noexcept { value_.store(value, std::memory_order_relaxed); }
  void add(double delta) noexcept { value_.fetch_add(delta, std::memory_order_relaxed); }
  void inc() noexcept { add(1); }
  void dec() noexcept { add(-1); }
  double value() const noexcept { return value_.load(std::memory_order_relaxed); }

  std::vector<const Descriptor*> describe() const override { return {&descriptor_}; }
  common::Status collect(std::vector<CollectedValue>& out) const override;

 private:
  Descriptor descriptor_;
  std::atomic<double> value_{0};
};

class Counter final : public Collector {
 public:
  explicit Counter(MetricOptions options);
  // A counter never goes down: a negative or NaN delta is dropped.
  void add(double delta) noexcept;
  void inc() noexcept { add(1); }
  double value() const noexcept { return value_.load(std::memory_order_relaxed); }

  std::vector<const Descriptor*> describe() const override { return {&descriptor_}; }
  common::Status collect(std::vector<CollectedValue>& out) const override;

 private:
  Descriptor descriptor_;
  std::atomic<double> value_{0};
};

// A counter with variable labels: one series per distinct set of values.
class CounterVec final : public Collector {
 public:
  CounterVec(MetricOptions options, std::vector<std::string> labelNames);
  // Adds to the series of `labelValues` (one per label name), creating it at 0
  // first; a wrong number of values is refused.
  common::Status add(const std::vector<std::string>& labelValues, double delta);

  std::vector<const Descriptor*> describe() const override { return {&descriptor_}; }
  common::Status collect(std::vector<CollectedValue>& out) const override;

 private:
  Descriptor descriptor_;
  mutable common::Mutex mutex_;
  std::map<std::vector<std::string>, double> series_ GUARDED_BY(mutex_);
};

class Registry {
 public:
  // Refuses (with a message saying why) a collector whose descriptors are
  // invalid, that is already registered, that describes a series another
  // collector already describes, or that gives a known metric name a
  // different help text, kind or set of label names.
  common::Status registerCollector(std::shared_ptr<Collector> collector);
  // True when the collector was registered and is now removed.
  bool unregisterCollector(const Collector& collector);
  // Collects every registered collector outside the registry's lock and
  // returns the families sorted by name, each with its series sorted by label
  // values; families without series are left out. Fails when a collector
  // fails or the collected values are inconsistent (a series reported twice,
  // an undescribed metric, a label value that is not UTF-8).
  common::Result<std::vector<MetricFamily>> gather() const;

 private:
  struct Entry {
    std::shared_ptr<Collector> collector;
    std::vector<std::string> seriesKeys;
    std::vector<std::pair<std::string, std::string>> shapes;  // name, shape
  };
  // Help, kind and label names of one metric name; every registered
  // descriptor of that name (`users` of them) must agree on them.
  struct Shape {
    std::string shape;
    int users = 0;
  };
  mutable common::Mutex mutex_;
  std::vector<Entry> entries_ GUARDED_BY(mutex_);
  std::map<std::string, Shape> shapeByName_ GUARDED_BY(mutex_);
  std::map<std::string, const Collector*> seriesOwner_ GUARDED_BY(mutex_);
};

}  // namespace prometheus
