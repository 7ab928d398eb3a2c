#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prometheus/registry.h"

namespace tavo_session {

// The soft limit of one row of /proc/PID/limits ("Max open files", "Max
// address space"); "unlimited" is the largest unsigned 64-bit value. nullopt
// when the row is missing or unreadable.
std::optional<std::uint64_t> parseSoftLimit(std::string_view limits, std::string_view row);

// InOctets and OutOctets of the IpExt section of /proc/PID/net/netstat; each
// 0 when the section or the column is missing.
struct NetworkOctets {
  std::uint64_t received = 0;
  std::uint64_t transmitted = 0;
};
NetworkOctets parseNetworkOctets(std::string_view netstat);

// The child's operating-system process metrics, read from /proc at every
// scrape: <prefix>_process_cpu_seconds_total, _virtual_memory_bytes,
// _resident_memory_bytes, _start_time_seconds, _open_fds, _max_fds,
// _virtual_memory_max_bytes, _network_receive_bytes_total and
// _network_transmit_bytes_total. Reading errors are not reported: a metric
// whose source cannot be read is left out of that scrape, and once the
// process directory is gone none is reported. Safe for concurrent scrapes.
class ProcessMetricsCollector final : public prometheus::Collector {
 public:
  // `pid` answers the process's PID for as long as that PID is the
  // process's own, and nullopt once it is not (the child has been reaped,
  // and its PID may name a stranger). It is asked before a scrape reads
  // the files and again after: unless it answers the same PID both times,
  // nothing that was read is reported. `procRoot` is where the proc file
  // system is mounted; when it cannot be opened now, the collector never
  // reports.
  ProcessMetricsCollector(std::function<std::optional<pid_t>()> pid, std::string_view prefix,
                          std::string procRoot = "/proc");

  std::vector<const prometheus::Descriptor*> describe() const override;
  common::Status collect(std::vector<prometheus::CollectedValue>& out) const override;

 private:
  std::function<std::optional<pid_t>()> pid_;
  std::string procRoot_;
  bool procUsable_;
  prometheus::Descriptor cpuSeconds_, virtualMemory_, residentMemory_, startTime_, openFds_,
      maxFds_, virtualMemoryMax_, networkReceive_, networkTransmit_;
};

}  // namespace tavo_session
