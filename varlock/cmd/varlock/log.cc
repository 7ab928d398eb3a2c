/*
 * Builds log lines of a local "YYYY/MM/DD hh:mm:ss " stamp followed by a message: logLine returns
 * one as a string, while Logger::print assembles it in a stack or heap buffer without throwing and
 * writes it out, looping over partial writes.
 */
#include "varlock/cmd/varlock/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace varlock {
namespace {

// "YYYY/MM/DD hh:mm:ss " into `out`; its length.
std::size_t formatStamp(char (&out)[32], std::time_t when) noexcept {
  std::tm local{};
  ::localtime_r(&when, &local);
  const int n = std::snprintf(out, sizeof out, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                              local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                              local.tm_sec);
  // snprintf gives the length it wanted to write; clamping to 31 keeps the count within what was
  // stored when a year needs more than four digits, and a failure gives an empty stamp.
  return n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof out - 1);
}

}  // namespace

std::string logLine(std::string_view message, std::time_t when) {
  char stamp[32];
  const std::size_t length = formatStamp(stamp, when);
  std::string line(stamp, length);
  line.append(message).append("\n");
  return line;
}

void Logger::print(std::initializer_list<std::string_view> parts) const noexcept {
  char stamp[32];
  const std::size_t stampLength = formatStamp(stamp, std::time(nullptr));
  // One byte more than the stamp and the parts, for the line feed: a 20-byte stamp and a
  // 10000-byte message need 10021.
  std::size_t size = stampLength + 1;
  for (const std::string_view part : parts) size += part.size();

  char small[4096];
  std::unique_ptr<char[]> large;
  char* line = small;
  if (size > sizeof small) {
    large.reset(new (std::nothrow) char[size]);
    if (large) {
      line = large.get();
    } else {
      // Without the heap buffer the line is cut to the stack one: up to 4095 bytes of text and the
      // line feed.
      size = sizeof small;
    }
  }
  // The stamp always fits: `size` is at least its length and the line feed.
  std::size_t filled = 0;
  for (; filled < stampLength; ++filled) line[filled] = stamp[filled];
  for (const std::string_view part : parts) {
    // `size - 1 - filled` keeps the last byte for the line feed, so once space runs out the later
    // parts are cut or dropped.
    const std::size_t taken = std::min(size - 1 - filled, part.size());
    std::memcpy(line + filled, part.data(), taken);
    filled += taken;
  }
  line[filled++] = '\n';

  std::size_t written = 0;
  while (written < filled) {
    const ssize_t n = ::write(fd_, line + written, filled - written);
    // A write interrupted by a signal is retried; any other failure, or a write of nothing,
    // abandons the rest of the line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace varlock
