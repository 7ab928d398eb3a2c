#pragma once

#include <fmt/format.h>

#include <atomic>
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
// Example: logger.Printf("Received signal: {}", description);
class Logger {
 public:
  virtual ~Logger() = default;

  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    if (!Enabled()) return;  // skip formatting when the line would be dropped
    PrintLine(fmt::format(format, std::forward<Args>(args)...));
  }
  virtual void SetEnabled(bool enabled) = 0;
  // `output` must stay valid until the output is set to something else.
  virtual void SetOutput(common::Writer& output) = 0;

  virtual bool Enabled() const = 0;
  // Writes one line with the already formatted message (no format applied).
  virtual void PrintLine(std::string_view message) = 0;
};

// The only Logger. Thread-safe.
class SessionLogger final : public Logger {
 public:
  SessionLogger(common::Writer& output, bool enabled) : output_(&output), enabled_(enabled) {}

  void SetEnabled(bool enabled) override;
  void SetOutput(common::Writer& output) override;
  bool Enabled() const override { return enabled_.load(std::memory_order_relaxed); }
  void PrintLine(std::string_view message) override;

 private:
  mutable common::Mutex mutex_;
  common::Writer* output_ GUARDED_BY(mutex_);
  std::atomic<bool> enabled_;  // written under mutex_; read without it only as a hint
};

// The %q form of a text, for use as a format argument.
inline std::string quoted(std::string_view text) { return common::quote(text); }

}  // namespace tavo_session
