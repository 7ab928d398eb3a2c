#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/mutex.h"
#include "common/quote.h"
#include "common/thread_annotations.h"
#include "common/writer.h"

namespace tavo_session {

// The line logger that every task of a session shares. Two of them exist per
// process: `logger` (always on) and `debug` (on with -v); every logging
// operation takes them in that order as its first two arguments.
//
// A line is "YYYY/MM/DD hh:mm:ss.nnnnnnnnn [tavo-session] <message>\n" in UTC,
// built whole and written to the output in one write under the logger's own
// lock, so lines never interleave and may share a stream with other writers
// that also write whole lines. Write failures are ignored.
//
// Formats are fmt format strings; every argument is a "{}":
//   text     a std::string/std::string_view; for an error its message(), for
//            a signal its description ("interrupt", "killed", "terminated")
//   integer  as is
//   quoted   quoted(text) (double quotes, escapes)
//   record   a type whose fmt::formatter prints "{Field:value Field:value}",
//            e.g. SessionPidInfo prints as {SessionPid:123 ChildPid:456}
// Example: logger.printf("Received signal: {}", description);
//
// printf never throws and, for a message of up to kInlineMessage bytes,
// needs no memory: the stop path logs ("Received signal", "Terminating
// subprocess") when a hostile client has used up the address space.
class Logger {
 public:
  // The longest message that is formatted and written without allocating;
  // a longer one is cut to this length when memory has run out.
  static constexpr std::size_t kInlineMessage = 4096;

  virtual ~Logger() = default;

  template <typename... Args>
  void printf(fmt::format_string<Args...> format, Args&&... args) noexcept {
    if (!enabled()) return;  // skip formatting when the line would be dropped
    fmt::basic_memory_buffer<char, kInlineMessage> message;
    const auto arguments = fmt::make_format_args(args...);
    try {
      fmt::vformat_to(fmt::appender(message), fmt::string_view(format), arguments);
    } catch (...) {
      // Only growing past the inline room can fail: the message is cut to
      // that room instead, which needs no memory.
      try {
        message.clear();
        const auto cut = fmt::vformat_to_n(message.data(), message.capacity(),
                                           fmt::string_view(format), arguments);
        message.resize(std::min(cut.size, message.capacity()));
      } catch (...) {
        message.clear();
      }
    }
    try {
      printLine(std::string_view(message.data(), message.size()));
    } catch (...) {
      // A log line is never worth ending the program for.
    }
  }
  virtual void setEnabled(bool enabled) = 0;
  // `output` must stay valid until the output is set to something else.
  virtual void setOutput(common::Writer& output) = 0;

  virtual bool enabled() const = 0;
  // Writes one line with the already formatted message (no format applied).
  // May throw; printf contains it.
  virtual void printLine(std::string_view message) = 0;
};

// What follows the time in every log line.
inline constexpr std::string_view kLogTag = " [tavo-session] ";

// The only Logger. Thread-safe.
class SessionLogger final : public Logger {
 public:
  SessionLogger(common::Writer& output, bool enabled) : output_(&output), enabled_(enabled) {}

  void setEnabled(bool enabled) override;
  void setOutput(common::Writer& output) override;
  bool enabled() const override { return enabled_.load(std::memory_order_relaxed); }
  // Never throws; needs no memory for a message of up to kInlineMessage bytes.
  void printLine(std::string_view message) noexcept override;

 private:
  mutable common::Mutex mutex_;
  common::Writer* output_ GUARDED_BY(mutex_);
  std::atomic<bool> enabled_;  // written under mutex_; read without it only as a hint
};

// The %q form of a text, for use as a format argument.
inline std::string quoted(std::string_view text) { return common::quote(text); }

}  // namespace tavo_session
