/*
 * Turns the /proc files of one process into Prometheus samples at each scrape. describe hands out
 * the nine descriptors built in the constructor. collect reads the process's stat, fd directory,
 * limits and net/netstat files through small text parsers and emits one value for each readable
 * source. The PID callback is asked before and after the reads, and every value of a scrape is
 * dropped unless both answers agree. Whether the proc root is usable is decided once, at
 * construction.
 */
#include "tavo-session/process_collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <limits>

#include "common/unique_fd.h"
#include "tavo-session/procfs.h"

namespace tavo_session {
namespace {

// Joins the prefix and the metric name into the full name, so prefix "child" with
// "process_open_fds" yields child_process_open_fds.
prometheus::Descriptor describeMetric(std::string_view prefix, std::string_view name,
                                      std::string help, prometheus::MetricType type) {
  prometheus::Descriptor descriptor;
  descriptor.fullName = prometheus::buildFullName(prefix, "", name);
  descriptor.help = std::move(help);
  descriptor.type = type;
  return descriptor;
}

// Accepts only a whole-string decimal number. "1024" gives 1024, while "", "+5", " 7", "12x" and
// values above the 64-bit range give nullopt, because from_chars must succeed and consume every
// character.
std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits on spaces and tabs and drops empty words, so "  a\tb " gives {"a", "b"}. The views point
// into line, which must outlive the result.
std::vector<std::string_view> splitBlanks(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Splits at '\n' without keeping it. A trailing newline adds no empty last line ("a\nb\n" gives
// two lines), inner blank lines are kept, and empty text gives no lines.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Entries of a directory other than "." and "..": the open descriptors when
// it is /proc/PID/fd.
std::optional<std::size_t> countEntries(const std::string& path) {
  // O_DIRECTORY makes a non-directory path fail here rather than in fdopendir.
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  DIR* directory = ::fdopendir(fd.get());
  if (directory == nullptr) return std::nullopt;
  // Released only after fdopendir succeeds: if fdopendir fails, UniqueFd still closes the
  // descriptor, and on success closedir closes it once.
  fd.release();  // now owned by the DIR
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(directory)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") ++count;
  }
  ::closedir(directory);
  return count;
}

}  // namespace

std::optional<std::uint64_t> parseSoftLimit(std::string_view limits, std::string_view row) {
  for (std::string_view line : splitLines(limits)) {
    // Row names are followed by at least one blank; "Max open files" must
    // not match a longer name that merely starts the same.
    if (!line.starts_with(row) || line.size() == row.size() || line[row.size()] != ' ') continue;
    // What follows the row name starts with the soft limit column, then the hard limit and the
    // units.
    auto words = splitBlanks(line.substr(row.size()));
    // A row name followed only by blanks has no value.
    if (words.empty()) return std::nullopt;
    if (words[0] == "unlimited") return std::numeric_limits<std::uint64_t>::max();
    // A soft column that is not a plain number, such as "lots", yields nullopt rather than moving
    // on to later rows.
    return parseUnsigned(words[0]);
  }
  // Reached when no line names the row, including when the text is empty.
  return std::nullopt;
}

NetworkOctets parseNetworkOctets(std::string_view netstat) {
  NetworkOctets octets;
  auto lines = splitLines(netstat);
  // The section is a line of column names followed by a line of values,
  // both beginning with "IpExt:".
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (!lines[i].starts_with("IpExt:") || !lines[i + 1].starts_with("IpExt:")) continue;
    // Drops the six characters of "IpExt:". Names and values are then paired by position, and
    // columns beyond the shorter list are ignored.
    auto names = splitBlanks(lines[i].substr(6));
    auto values = splitBlanks(lines[i + 1].substr(6));
    for (std::size_t k = 0; k < names.size() && k < values.size(); ++k) {
      auto value = parseUnsigned(values[k]);
      // A non-numeric value leaves that field at 0.
      if (!value) continue;
      if (names[k] == "InOctets") octets.received = *value;
      if (names[k] == "OutOctets") octets.transmitted = *value;
    }
    // Only the first IpExt pair of lines is read.
    break;
  }
  return octets;
}

ProcessMetricsCollector::ProcessMetricsCollector(std::function<std::optional<pid_t>()> pid,
                                                 std::string_view prefix, std::string procRoot)
    : pid_(std::move(pid)),
      procRoot_(std::move(procRoot)),
      cpuSeconds_(describeMetric(prefix, "process_cpu_seconds_total",
                                 "Total user and system CPU time spent in seconds.",
                                 prometheus::MetricType::counter)),
      virtualMemory_(describeMetric(prefix, "process_virtual_memory_bytes",
                                    "Virtual memory size in bytes.",
                                    prometheus::MetricType::gauge)),
      residentMemory_(describeMetric(prefix, "process_resident_memory_bytes",
                                     "Resident memory size in bytes.",
                                     prometheus::MetricType::gauge)),
      startTime_(describeMetric(prefix, "process_start_time_seconds",
                                "Start time of the process since unix epoch in seconds.",
                                prometheus::MetricType::gauge)),
      openFds_(describeMetric(prefix, "process_open_fds", "Number of open file descriptors.",
                              prometheus::MetricType::gauge)),
      maxFds_(describeMetric(prefix, "process_max_fds", "Maximum number of open file descriptors.",
                             prometheus::MetricType::gauge)),
      virtualMemoryMax_(describeMetric(prefix, "process_virtual_memory_max_bytes",
                                       "Maximum amount of virtual memory available in bytes.",
                                       prometheus::MetricType::gauge)),
      networkReceive_(describeMetric(prefix, "process_network_receive_bytes_total",
                                     "Number of bytes received by the process over the network.",
                                     prometheus::MetricType::counter)),
      networkTransmit_(describeMetric(prefix, "process_network_transmit_bytes_total",
                                      "Number of bytes sent by the process over the network.",
                                      prometheus::MetricType::counter)) {
  struct stat info {};
  // Checked once: the root must be a directory this process can list and search. If it is not at
  // this moment, collect emits nothing for the collector's whole life, even after the directory
  // appears.
  procUsable_ = ::stat(procRoot_.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
                ::access(procRoot_.c_str(), R_OK | X_OK) == 0;
}

// The pointers refer to members, so they stay valid only as long as the collector does.
std::vector<const prometheus::Descriptor*> ProcessMetricsCollector::describe() const {
  return {&cpuSeconds_, &virtualMemory_, &residentMemory_, &startTime_, &openFds_,
          &maxFds_, &virtualMemoryMax_, &networkReceive_, &networkTransmit_};
}

// Returns an empty status on every path; an unreadable source only leaves its values out.
common::Status ProcessMetricsCollector::collect(std::vector<prometheus::CollectedValue>& out) const {
  if (!procUsable_) return {};
  const std::optional<pid_t> owned = pid_();
  // A PID of zero or below is treated like no process.
  if (!owned || *owned <= 0) return {};
  const pid_t pid = *owned;
  const std::string directory = procRoot_ + "/" + std::to_string(pid);
  struct stat info {};
  // A missing process directory ends the scrape before any value is emitted.
  if (::stat(directory.c_str(), &info) != 0) return {};

  // Marks where this scrape's values begin, so the rollback below removes only them and keeps
  // whatever out held before.
  const std::size_t first = out.size();
  auto emit = [&out](const prometheus::Descriptor& descriptor, double value) {
    // Each value points at a member descriptor and carries no labels.
    out.push_back({&descriptor, {}, value});
  };

  if (auto stat = readProcStat(pid, procRoot_)) {
    constexpr double kTicks = static_cast<double>(kClockTicksPerSecond);
    // User plus system ticks, divided by ticks per second: 250 + 50 ticks at 100 per second give
    // 3.0 seconds.
    emit(cpuSeconds_, static_cast<double>(stat->utime + stat->stime) / kTicks);
    emit(virtualMemory_, static_cast<double>(stat->vsize));
    // rss counts pages, so 300 pages at a page size of 4096 give 1228800 bytes.
    emit(residentMemory_, static_cast<double>(stat->rss) * static_cast<double>(pageSize()));
    if (auto hostStat = readSmallFile(procRoot_ + "/stat")) {
      if (auto bootTime = parseBootTime(*hostStat)) {
        // Boot time plus the start tick count in seconds: a btime of 1700000000 and a starttime of
        // 12345 at 100 ticks per second give 1700000123.45. This needs both the process stat and
        // the host stat.
        emit(startTime_, static_cast<double>(*bootTime) + static_cast<double>(stat->starttime) / kTicks);
      }
    }
  }
  if (auto count = countEntries(directory + "/fd")) emit(openFds_, static_cast<double>(*count));
  if (auto limits = readSmallFile(directory + "/limits")) {
    // "unlimited" arrives as the largest uint64, which becomes 2^64 as a double.
    if (auto openFiles = parseSoftLimit(*limits, "Max open files")) emit(maxFds_, static_cast<double>(*openFiles));
    if (auto addressSpace = parseSoftLimit(*limits, "Max address space")) {
      emit(virtualMemoryMax_, static_cast<double>(*addressSpace));
    }
  }
  if (auto netstat = readSmallFile(directory + "/net/netstat")) {
    NetworkOctets octets = parseNetworkOctets(*netstat);
    // Once netstat is readable, both counters are emitted even when the IpExt section is missing,
    // as 0.
    emit(networkReceive_, static_cast<double>(octets.received));
    emit(networkTransmit_, static_cast<double>(octets.transmitted));
  }
  // A PID is not handed on before its process has been reaped: if it is
  // still the process's own now, it was so while the files were read.
  if (pid_() != owned) out.erase(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
  return {};
}

}  // namespace tavo_session
