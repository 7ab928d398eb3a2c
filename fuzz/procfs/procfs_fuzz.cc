// The /proc parsers read text that the supervised content partly controls:
// a process may name itself anything, parentheses and blanks included.
// The input is read twice: as a file's text, where whatever is accepted must
// agree with the numbers written in it, and as a command name and numbers
// that make up a stat and a statm line, which must read back unchanged.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tavo-session/procfs.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal field as the kernel writes it, read by the C library rather than
// by the parser under test.
void checkUnsigned(std::string_view field, std::uint64_t value) {
  check(allDigits(field) && std::strtoull(std::string(field).c_str(), nullptr, 10) == value);
}

void checkSigned(std::string_view field, std::int64_t value) {
  check(allDigits(field.starts_with('-') ? field.substr(1) : field) &&
        std::strtoll(std::string(field).c_str(), nullptr, 10) == value);
}

void checkStatText(std::string_view text) {
  auto stat = tavo_session::parseProcStat(text);
  if (!stat) return;
  // The name runs from the first "(" to the last ")".
  const std::size_t open = text.find('('), close = text.rfind(')');
  check(open != std::string_view::npos && close != std::string_view::npos && close > open);
  check(stat->comm == text.substr(open + 1, close - open - 1));

  std::string_view pid = text.substr(0, open);
  while (!pid.empty() && pid.back() == ' ') pid.remove_suffix(1);
  checkSigned(pid, stat->pid);

  // fields[0] is field 3; the stream splits at the same white space as the kernel's reader.
  std::istringstream rest{std::string(text.substr(close + 1))};
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  check(fields.size() >= 22);
  auto field = [&](int number) -> std::string_view { return fields[static_cast<std::size_t>(number - 3)]; };
  check(field(3).size() == 1 && field(3)[0] == stat->state);
  checkUnsigned(field(14), stat->utime);
  checkUnsigned(field(15), stat->stime);
  checkUnsigned(field(22), stat->starttime);
  checkUnsigned(field(23), stat->vsize);
  checkSigned(field(24), stat->rss);
  if (stat->delayacctBlkioTicks != 0) checkUnsigned(field(42), stat->delayacctBlkioTicks);

  const double seconds = stat->cpuSeconds();
  check(std::isfinite(seconds) && seconds >= 0);
}

void checkStatmText(std::string_view text) {
  auto statm = tavo_session::parseProcStatm(text);
  if (!statm) return;
  const std::uint64_t values[] = {statm->size, statm->resident, statm->shared,
                                  statm->text, statm->lib,      statm->data};
  std::size_t start = 0;
  for (std::uint64_t value : values) {
    std::size_t end = text.find_first_of(" \n", start);
    checkUnsigned(text.substr(start, end == std::string_view::npos ? text.npos : end - start), value);
    start = end + 1;
  }
}

// Reads numbers from the front of the input; zeros once it runs out.
class Numbers {
 public:
  explicit Numbers(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t next() {
    std::uint64_t value = 0;
    const std::size_t size = std::min<std::size_t>(8, bytes_.size());
    std::memcpy(&value, bytes_.data(), size);
    bytes_.remove_prefix(size);
    return value;
  }

 private:
  std::string_view bytes_;
};

// A stat line of a current kernel (52 fields) for a process named `comm`.
void checkStatLine(std::string_view comm, Numbers& numbers) {
  const std::int64_t pid = static_cast<std::int64_t>(numbers.next() >> 33);
  const std::uint64_t utime = numbers.next() >> 8, stime = numbers.next() >> 8, starttime = numbers.next(),
                      vsize = numbers.next(), blkio = numbers.next() >> 8;
  const std::int64_t rss = static_cast<std::int64_t>(numbers.next());
  std::string line = std::to_string(pid) + " (" + std::string(comm) + ") R";
  for (int number = 4; number <= 52; ++number) {
    line += ' ';
    switch (number) {
      case 14: line += std::to_string(utime); break;
      case 15: line += std::to_string(stime); break;
      case 22: line += std::to_string(starttime); break;
      case 23: line += std::to_string(vsize); break;
      case 24: line += std::to_string(rss); break;
      case 42: line += std::to_string(blkio); break;
      default: line += std::to_string(number * 1000 + 7);
    }
  }
  line += '\n';
  auto stat = tavo_session::parseProcStat(line);
  check(stat.ok());
  check(stat->pid == pid && stat->comm == comm && stat->state == 'R');
  check(stat->utime == utime && stat->stime == stime && stat->starttime == starttime);
  check(stat->vsize == vsize && stat->rss == rss && stat->delayacctBlkioTicks == blkio);
}

void checkStatmLine(Numbers& numbers) {
  std::uint64_t values[7];
  std::string line;
  for (std::uint64_t& value : values) {
    value = numbers.next();
    line += std::to_string(value) + ' ';
  }
  line.back() = '\n';
  auto statm = tavo_session::parseProcStatm(line);
  check(statm.ok());
  check(statm->size == values[0] && statm->resident == values[1] && statm->shared == values[2] &&
        statm->text == values[3] && statm->lib == values[4] && statm->data == values[5]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkStatText(text);
  checkStatmText(text);
  (void)tavo_session::parseBootTime(text);
  if (auto uptime = tavo_session::parseUptime(text)) check(std::isfinite(*uptime));

  // The kernel keeps at most 15 bytes of a name, never a NUL; the rest of
  // the input gives the numbers.
  const std::size_t nameLength = std::min<std::size_t>(text.find('\0'), std::min<std::size_t>(size, 15));
  Numbers numbers(text.substr(nameLength));
  checkStatLine(text.substr(0, nameLength), numbers);
  checkStatmLine(numbers);
  return 0;
}
