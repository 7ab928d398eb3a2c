/*
 * Maps a signal number to a fixed lower-case text by indexing a table, and falls back to a
 * numbered form otherwise.
 */
#include "common/signal_name.h"

#include <array>
#include <string_view>

namespace common {

std::string signalDescription(int signal) {
  // Indexed by signal number; slot 0 is a placeholder that the range check below never lets
  // through.
  static constexpr std::array<std::string_view, 32> kDescriptions = {
      "",
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  // Zero, negative numbers and numbers from 32 up fall through: 9 gives "killed", 40 gives "signal
  // 40".
  if (signal > 0 && static_cast<std::size_t>(signal) < kDescriptions.size()) {
    return std::string(kDescriptions[static_cast<std::size_t>(signal)]);
  }
  return "signal " + std::to_string(signal);
}

}  // namespace common
