#include "tavo-pendrel/logger.h"

#include <unistd.h>

#include <cerrno>

namespace pendrel {

namespace {
constexpr std::string_view kLogPrefix = "[tavo-pendrel] ";
}

void Logger::print(std::string_view message) const {
  if (!enabled()) return;
  std::string line;
  line.reserve(kLogPrefix.size() + message.size() + 1);
  line.append(kLogPrefix);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  // One write call per message keeps lines of the two loggers apart; the loop
  // only finishes a write that the kernel cut short.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t put = ::write(fd_, rest.data(), rest.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing log stream.
    }
    rest.remove_prefix(static_cast<std::size_t>(put));
  }
}

}  // namespace pendrel
