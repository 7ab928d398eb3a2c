#include "varlock/cmd/varlock/log.h"

#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

namespace varlock {

std::string logLine(std::string_view message, std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     message);
}

void Logger::print(std::string_view message) const {
  const std::string line = logLine(message, std::time(nullptr));
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace varlock
