#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

// Readers of the proc file system for one process and for the host. The
// parse functions are pure; the read functions open the files under a root
// ("/proc" normally) so that tests can point them at fixtures.
namespace tavo_session {

// /proc reports times in clock ticks of this rate (USER_HZ, fixed on Linux).
inline constexpr std::int64_t kClockTicksPerSecond = 100;

// The fields of /proc/PID/stat that the session uses; field numbers as in
// proc(5). Times are in clock ticks.
struct ProcStat {
  std::int64_t pid = 0;                   // 1
  std::string comm;                       // 2, without the enclosing parentheses
  char state = 0;                         // 3
  std::uint64_t utime = 0;                // 14
  std::uint64_t stime = 0;                // 15
  std::uint64_t starttime = 0;            // 22, ticks after boot
  std::uint64_t vsize = 0;                // 23, bytes
  std::int64_t rss = 0;                   // 24, pages
  std::uint64_t delayacctBlkioTicks = 0;  // 42; 0 when missing or not a number

  // utime + stime + delayacct_blkio_ticks, in seconds: block I/O waits count
  // as CPU time.
  double cpuSeconds() const;
};

// Parses the one line of /proc/PID/stat. Field 2 is the text between the
// first "(" and the last ")", so command names with blanks and parentheses
// are read whole. Fails when the shape is wrong or one of fields 1, 14, 15,
// 22, 23, 24 is not a number.
common::Result<ProcStat> parseProcStat(std::string_view text);

// The six numbers of /proc/PID/statm, in pages.
struct ProcStatm {
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  std::uint64_t shared = 0;
  std::uint64_t text = 0;
  std::uint64_t lib = 0;
  std::uint64_t data = 0;
};

// Splits at single blanks; the first six must be unsigned decimals.
common::Result<ProcStatm> parseProcStatm(std::string_view text);

// The number on the "btime" line of /proc/stat: boot time, seconds since the epoch.
common::Result<std::int64_t> parseBootTime(std::string_view procStat);

// The first number of /proc/uptime, in seconds.
common::Result<double> parseUptime(std::string_view text);

// The whole content of a (small) file; the error names the path.
common::Result<std::string> readSmallFile(const std::string& path);

common::Result<ProcStat> readProcStat(pid_t pid, const std::string& procRoot = "/proc");
common::Result<ProcStatm> readProcStatm(pid_t pid, const std::string& procRoot = "/proc");

// Whether this process runs as the guest of an lxc or docker container,
// judged from files below `root` ("/" normally): /.dockerenv, the
// `container` variable of PID 1, /run/systemd/container, and the cgroup
// path of PID 1.
bool runsInContainer(const std::string& root = "/");

// Boot time in whole seconds since the epoch: the btime of /proc/stat, or in
// a container the current time minus the whole seconds of /proc/uptime.
// 0 when the source cannot be read.
std::int64_t bootTimeSeconds(const std::string& root = "/");

// The child's start, whole seconds since the epoch: boot time plus
// starttime / 100, the remainder dropped.
std::int64_t startTimeSeconds(const ProcStat& stat, std::int64_t bootTime);

// The system's page size in bytes.
std::uint64_t pageSize();

}  // namespace tavo_session
