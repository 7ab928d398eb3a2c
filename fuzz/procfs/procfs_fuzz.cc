// The /proc parsers read text that the supervised content partly controls:
// a process may name itself anything, parentheses and blanks included.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tavo-session/procfs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto stat = tavo_session::parseProcStat(text)) {
    // The name runs from the first "(" to the last ")".
    const std::size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
        stat->comm != text.substr(open + 1, close - open - 1)) {
      std::abort();
    }
    const double seconds = stat->cpuSeconds();
    if (!std::isfinite(seconds) || seconds < 0) std::abort();
  }
  (void)tavo_session::parseProcStatm(text);
  (void)tavo_session::parseBootTime(text);
  if (auto uptime = tavo_session::parseUptime(text)) {
    if (!std::isfinite(*uptime)) std::abort();
  }
  return 0;
}
