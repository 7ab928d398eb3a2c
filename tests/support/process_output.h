#pragma once

// Reading what a process under test writes: its output pipes as they fill,
// and its stamped lines with the stamps masked.

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <regex>
#include <string>
#include <vector>

namespace testsupport {

// One output of a process under test, read into `text` (and, when set, one
// element of `records` per read, for a socket that keeps write boundaries).
struct OutputStream {
  int fd;
  std::string* text;
  std::vector<std::string>* records = nullptr;
};

// Waits up to `timeout` until one of `streams` is readable and reads once
// from each that is. A stream at its end, or failing, is closed and removed.
inline void readAvailable(std::vector<OutputStream>& streams, std::chrono::milliseconds timeout) {
  std::vector<pollfd> polls;
  for (const OutputStream& stream : streams) polls.push_back({stream.fd, POLLIN, 0});
  ::poll(polls.data(), polls.size(), static_cast<int>(timeout.count()));
  for (std::size_t i = polls.size(); i-- > 0;) {
    if (polls[i].revents == 0) continue;
    char buffer[65536];
    const ssize_t count = ::read(streams[i].fd, buffer, sizeof buffer);
    if (count > 0) {
      streams[i].text->append(buffer, static_cast<std::size_t>(count));
      if (streams[i].records) streams[i].records->emplace_back(buffer, static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      ::close(streams[i].fd);
      streams.erase(streams.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

// Replaces every leading "YYYY/MM/DD hh:mm:ss.nnnnnnnnn " of a line with
// "<T> "; lines keep their line feeds.
inline std::string maskStamps(const std::string& text) {
  static const std::regex kStamp(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{9} )");
  return std::regex_replace(text, kStamp, "$1<T> ");
}

}  // namespace testsupport
