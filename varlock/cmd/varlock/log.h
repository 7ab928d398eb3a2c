#pragma once

#include <ctime>
#include <initializer_list>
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

  // One line: the local date and time, then `parts` one after another. A
  // line of up to 4 KiB needs no memory but the stack, so it is written even
  // when memory has run out; a longer one that cannot get memory is cut
  // short to that size.
  void print(std::initializer_list<std::string_view> parts) const noexcept;
  void print(std::string_view message) const noexcept { print({message}); }

 private:
  int fd_;
};

}  // namespace varlock
