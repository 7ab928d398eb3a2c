#pragma once

#include <fmt/format.h>

#include <cstdint>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace tavo_session {

// One usage sample of the child, and the record behind the ping answer.
// A record with every field 0 means that no sample has been taken yet.
// JSON keys, in field order: child_process_start_time_seconds,
// child_process_measurement_time_seconds, child_process_idle_expiry_time_seconds,
// child_process_cpu_seconds_total, child_process_cpu_recent_fraction_used,
// child_process_resident_memory_bytes.
struct MetricsDto {
  std::int64_t startTimeSeconds = 0;        // child's start, whole seconds since the epoch
  std::int64_t measurementTimeSeconds = 0;  // when sampled, whole seconds since the epoch
  std::int64_t idleExpiryTimeSeconds = 0;   // always 0 in a sample; the ping answer fills it
  double cpuTotalSeconds = 0;               // CPU seconds since the child started
  double cpuRecentFractionUsed = 0;         // CPU seconds per second since the previous sample
  std::uint64_t residentMemoryBytes = 0;

  bool operator==(const MetricsDto&) const = default;
};

// Hands the latest sample from the process monitor to the ping handlers.
class MetricsHolder {
 public:
  virtual ~MetricsHolder() = default;
  virtual MetricsDto get() const = 0;
  virtual void set(const MetricsDto& record) = 0;
};

// Thread-safe: any number of readers and one writer at any time. The lock is
// held only while one record is copied, so a reader never sees half a sample
// and never waits for /proc.
class DefaultMetricsHolder final : public MetricsHolder {
 public:
  MetricsDto get() const override {
    common::ReaderLock lock(mutex_);
    return data_;
  }
  void set(const MetricsDto& record) override {
    common::WriterLock lock(mutex_);
    data_ = record;
  }

 private:
  mutable common::SharedMutex mutex_;
  MetricsDto data_ GUARDED_BY(mutex_);
};

}  // namespace tavo_session

// Prints a record as braces around name:value pairs in field order, e.g.
// {StartTimeSeconds:1700000123 MeasurementTimeSeconds:1700000200
// IdleExpiryTimeSeconds:0 CPUTotalSeconds:3.07 CPURecentFractionUsed:0.5
// ResidentMemoryBytes:1228800}.
template <>
struct fmt::formatter<tavo_session::MetricsDto> {
  constexpr auto parse(fmt::format_parse_context& context) { return context.begin(); }
  template <typename Context>
  auto format(const tavo_session::MetricsDto& record, Context& context) const {
    return fmt::format_to(context.out(),
                          "{{StartTimeSeconds:{} MeasurementTimeSeconds:{} IdleExpiryTimeSeconds:{} "
                          "CPUTotalSeconds:{} CPURecentFractionUsed:{} ResidentMemoryBytes:{}}}",
                          record.startTimeSeconds, record.measurementTimeSeconds,
                          record.idleExpiryTimeSeconds, record.cpuTotalSeconds,
                          record.cpuRecentFractionUsed, record.residentMemoryBytes);
  }
};
