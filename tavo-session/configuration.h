#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "tavo-session/breadcrumb.h"
#include "tavo-session/start_time.h"

namespace tavo_session {

// The session's parsed command line: built once by runMain, only read after.
struct Configuration {
  std::string address;                                          // -a: HTTP listen address
  std::chrono::nanoseconds idle{0};                             // -i: <= 0 disables the idle check
  std::chrono::nanoseconds grace{0};                            // -g: <= 0 skips SIGINT
  std::chrono::nanoseconds frequency{std::chrono::seconds(1)};  // -f: always >= 1 s
  // -t: when the job was originally started (UTC); nullopt is the zero time,
  // i.e. the option was absent or empty.
  std::optional<StartTimePoint> startTime;
  bool verbose = false;         // -v
  BreadcrumbFlags breadcrumbs;  // -b, in command-line order
};

}  // namespace tavo_session
