#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace varlock {

// "YYYY/MM/DD hh:mm:ss <message>\n" in local time.
std::string logLine(std::string_view message, std::time_t when);

// Writes log lines to a descriptor it does not own, each line in one write
// so that lines from several threads never interleave. Copyable and
// thread-safe; failures to write are ignored, there is nowhere to report them.
class Logger {
 public:
  explicit Logger(int fd) : fd_(fd) {}
  void print(std::string_view message) const;

 private:
  int fd_;
};

}  // namespace varlock
