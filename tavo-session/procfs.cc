/*
 * Reads and parses the proc files the session samples: a process's stat and statm lines, the
 * host's btime and uptime, and a check for whether this process runs as a container guest, which
 * decides where boot time comes from. Each read function builds a path from a root and a fixed
 * name, reads the whole file with readSmallFile, and passes the text to a pure parser; read errors
 * come back unchanged. The parsers share parseNumber, which accepts a field only when the whole
 * text is one number of the target type, and splitFields, which splits text at runs of white
 * space. startTimeSeconds adds a stat's starttime to the result of bootTimeSeconds.
 */
#include "tavo-session/procfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <sys/stat.h>
#include <vector>

#include "common/unique_fd.h"

namespace tavo_session {
namespace {

template <typename Number>
bool parseNumber(std::string_view text, Number& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Both checks are needed. On "3e", from_chars stops after the 3 and reports success, so the end
  // must also reach the end of the text.
  return ec == std::errc() && end == text.data() + text.size();
}

// Fields after the command name, split at runs of white space.
std::vector<std::string_view> splitFields(std::string_view text) {
  // Also used on a btime line and on uptime text. Leading, trailing and repeated blanks produce no
  // empty fields: "  a\tb \n" gives "a" and "b". The views point into `text` and are valid only
  // while it lives.
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    // Without this check, trailing blanks would add an empty field, because the inner scans stop
    // at the end of the text without finding one.
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

common::Error badField(int number, std::string_view value) {
  // The field number is the proc(5) number, for example "field 14 of stat is not a number". Tests
  // search for that text.
  return common::Error("field " + std::to_string(number) + " of stat is not a number: \"" +
                       std::string(value) + "\"");
}

std::string pidPath(const std::string& procRoot, pid_t pid, const char* file) {
  // ("/proc", 100, "stat") gives "/proc/100/stat".
  return procRoot + "/" + std::to_string(pid) + "/" + file;
}

// `root` is a directory ("/" or a fixture) and `path` absolute inside it.
std::string under(const std::string& root, std::string_view path) {
  std::string joined = root;
  while (!joined.empty() && joined.back() == '/') joined.pop_back();
  joined.append(path);
  return joined;
}

bool exists(const std::string& path) {
  struct stat st {};
  // Any stat failure counts as absent, not only ENOENT.
  return ::stat(path.c_str(), &st) == 0;
}

bool isContainerName(std::string_view name) {
  // Only an exact match counts: "podman" or "docker " with a trailing blank do not.
  return name == "lxc" || name == "lxc-libvirt" || name == "docker";
}

}  // namespace

double ProcStat::cpuSeconds() const {
  // The ticks are summed before the one division. For pid 100 of the fixture: (250 + 50 + 7) / 100
  // = 3.07.
  return static_cast<double>(utime + stime + delayacctBlkioTicks) /
         static_cast<double>(kClockTicksPerSecond);
}

common::Result<ProcStat> parseProcStat(std::string_view text) {
  std::size_t open = text.find('(');
  // The last ")" ends the name, so "(a) (b c) R 1 )" yields the name "a) (b c) R 1 ".
  std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return common::Error("malformed stat: no command name in parentheses");
  }
  ProcStat stat;
  // The text before "(", with trailing blanks removed, must be exactly the pid: "seven" fails as
  // field 1.
  std::string_view pidText = text.substr(0, open);
  while (!pidText.empty() && pidText.back() == ' ') pidText.remove_suffix(1);
  if (!parseNumber(pidText, stat.pid)) return badField(1, pidText);
  stat.comm = std::string(text.substr(open + 1, close - open - 1));

  // fields[0] is field 3.
  std::vector<std::string_view> fields = splitFields(text.substr(close + 1));
  // Maps proc(5) numbering to an index, since pid and name lie before ")": field(14) is
  // fields[11]. It is safe to call only after the size check below.
  auto field = [&](int number) { return fields[static_cast<std::size_t>(number - 3)]; };
  // 22 fields after ")" cover fields 3 to 24, and rss is the last field read without a check. The
  // message adds pid and name back in, so 21 fields read give "23 fields, want at least 24".
  if (fields.size() < 24 - 2) {
    return common::Error("malformed stat: " + std::to_string(fields.size() + 2) +
                         " fields, want at least 24");
  }
  // The state must be exactly one character.
  if (field(3).size() != 1) return common::Error("malformed stat: bad state \"" + std::string(field(3)) + "\"");
  stat.state = field(3)[0];
  if (!parseNumber(field(14), stat.utime)) return badField(14, field(14));
  if (!parseNumber(field(15), stat.stime)) return badField(15, field(15));
  if (!parseNumber(field(22), stat.starttime)) return badField(22, field(22));
  if (!parseNumber(field(23), stat.vsize)) return badField(23, field(23));
  if (!parseNumber(field(24), stat.rss)) return badField(24, field(24));
  // Older kernels end before field 42; a missing or odd value counts as none.
  if (fields.size() >= 42 - 2 && !parseNumber(field(42), stat.delayacctBlkioTicks)) {
    // parseNumber can leave a partly read value in `stat.delayacctBlkioTicks`, such as 3 from
    // "3x", so this reset is what makes a malformed field count as zero.
    stat.delayacctBlkioTicks = 0;
  }
  return stat;
}

common::Result<ProcStatm> parseProcStatm(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::uint64_t numbers[6] = {};
  std::size_t start = 0;
  for (int i = 0; i < 6; ++i) {
    // `start` past the end means the previous number was the last. For "1 2 3 4 5", the sixth pass
    // finds start = size + 1 and fails here. For "", the first part is empty and fails as not a
    // number instead.
    if (start > text.size()) return common::Error("malformed statm: fewer than six numbers");
    std::size_t end = text.find(' ', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (!parseNumber(part, numbers[i])) {
      return common::Error("malformed statm: \"" + std::string(part) + "\" is not a number");
    }
    // Anything after the sixth number is ignored: the fixture's seven-number line reads as six.
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
  }
  // The order is size, resident, shared, text, lib, data, as in the file.
  return ProcStatm{numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5]};
}

common::Result<std::int64_t> parseBootTime(std::string_view procStat) {
  std::size_t pos = 0;
  while (pos < procStat.size()) {
    std::size_t end = procStat.find('\n', pos);
    std::string_view line = procStat.substr(pos, end == std::string_view::npos ? procStat.npos : end - pos);
    // Only a line beginning "btime " counts, so "btimes 5" is skipped. The first such line decides
    // the result: its value, or an error if it does not have exactly two fields.
    if (line.starts_with("btime ")) {
      std::vector<std::string_view> fields = splitFields(line);
      std::int64_t value = 0;
      if (fields.size() == 2 && parseNumber(fields[1], value)) return value;
      return common::Error("malformed btime line: \"" + std::string(line) + "\"");
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return common::Error("no btime line in stat");
}

common::Result<double> parseUptime(std::string_view text) {
  std::vector<std::string_view> fields = splitFields(text);
  double seconds = 0;
  // Only the first number is read. isfinite rejects "inf" and "nan", which from_chars accepts for
  // doubles.
  if (fields.empty() || !parseNumber(fields[0], seconds) || !std::isfinite(seconds)) {
    return common::Error("malformed uptime: \"" + std::string(text) + "\"");
  }
  return seconds;
}

common::Result<std::string> readSmallFile(const std::string& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return common::Error::fromErrno(errno, "open " + path);
  std::string content;
  char buffer[4096];
  // Reads until read returns 0 rather than trusting the file size, which proc files report as 0. A
  // read interrupted by a signal is retried.
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Error::fromErrno(errno, "read " + path);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

common::Result<ProcStat> readProcStat(pid_t pid, const std::string& procRoot) {
  auto text = readSmallFile(pidPath(procRoot, pid, "stat"));
  // A read error keeps its errno and path. Parse errors carry neither.
  if (!text) return std::move(text).error();
  return parseProcStat(*text);
}

common::Result<ProcStatm> readProcStatm(pid_t pid, const std::string& procRoot) {
  auto text = readSmallFile(pidPath(procRoot, pid, "statm"));
  if (!text) return std::move(text).error();
  return parseProcStatm(*text);
}

bool runsInContainer(const std::string& root) {
  // The four checks run in this order and the first match wins. A file that is missing or
  // unreadable only skips its check.
  if (exists(under(root, "/.dockerenv"))) return true;
  // Container managers put container=NAME into the environment of the guest's init.
  if (auto environ = readSmallFile(under(root, "/proc/1/environ"))) {
    std::string_view rest = *environ;
    while (!rest.empty()) {
      // Entries are separated by NUL; the last one may lack its NUL. substr(10) is the text after
      // "container=".
      std::size_t end = rest.find('\0');
      std::string_view entry = rest.substr(0, end);
      if (entry.starts_with("container=") && isContainerName(entry.substr(10))) return true;
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  if (auto marker = readSmallFile(under(root, "/run/systemd/container"))) {
    std::string_view name = *marker;
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.remove_suffix(1);
    if (isContainerName(name)) return true;
  }
  // cgroup v1 hosts show the guest's init inside a docker or lxc group.
  if (auto cgroup = readSmallFile(under(root, "/proc/1/cgroup"))) {
    // The search covers every line of the file, with no check of the hierarchy field.
    if (cgroup->find("/docker/") != std::string::npos || cgroup->find("/docker-") != std::string::npos ||
        cgroup->find("/lxc/") != std::string::npos || cgroup->find("/lxc.payload") != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::int64_t bootTimeSeconds(const std::string& root) {
  // In a guest, there is no fallback to /proc/stat: a failed uptime read gives 0. Uptime 100.9
  // gives now - 100, since the fraction is floored.
  if (runsInContainer(root)) {
    auto text = readSmallFile(under(root, "/proc/uptime"));
    if (!text) return 0;
    auto uptime = parseUptime(*text);
    if (!uptime) return 0;
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    return now - static_cast<std::int64_t>(std::floor(*uptime));
  }
  auto text = readSmallFile(under(root, "/proc/stat"));
  if (!text) return 0;
  auto bootTime = parseBootTime(*text);
  return bootTime ? *bootTime : 0;
}

std::int64_t startTimeSeconds(const ProcStat& stat, std::int64_t bootTime) {
  // Integer division drops the tick remainder: 12345 ticks give 123 s, and 99 ticks give 0.
  return bootTime + static_cast<std::int64_t>(stat.starttime / kClockTicksPerSecond);
}

std::uint64_t pageSize() {
  // Read once, on the first call; later calls return the cached value.
  static const std::uint64_t kSize = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return kSize;
}

}  // namespace tavo_session
