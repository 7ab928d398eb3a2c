#pragma once

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <string_view>

namespace pendrel {

// A line logger on standard error with the prefix "[tavo-pendrel] ". Each
// message goes out in one write; a line feed is added unless the message
// already ends with one. A disabled logger drops everything. Safe to share
// between threads.
class Logger {
 public:
  explicit Logger(int fd = 2) : fd_(fd) {}

  void setEnabled(bool enabled) noexcept { enabled_.store(enabled); }
  bool enabled() const noexcept { return enabled_.load(); }

  void print(std::string_view message) const;

  template <typename... Args>
  void printf(fmt::format_string<Args...> format, Args&&... args) const {
    if (!enabled()) return;
    print(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  int fd_;
  std::atomic<bool> enabled_{true};
};

}  // namespace pendrel
