#include "varlock/cmd/varlock/signals.h"

#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>

namespace varlock {

void signals(int signal, common::Child& child, const Logger& logger) noexcept {
  char pid[16];
  const auto [end, failed] = std::to_chars(pid, pid + sizeof pid, child.pid());
  const std::string_view pidText(pid, failed == std::errc() ? static_cast<std::size_t>(end - pid) : 0);
  try {
    const common::Status sent = child.signal(signal);
    if (!sent) logger.print({"Unable to signal process ", pidText, ": ", sent.error().message()});
  } catch (...) {
    // Only the error's text can fail to be made, when memory has run out.
    logger.print({"Unable to signal process ", pidText, ": ", std::strerror(ENOMEM)});
  }
}

}  // namespace varlock
