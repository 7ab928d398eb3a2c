#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// A byte-stream writer. `write` delivers all of `bytes` or fails; a short
// write that cannot be completed is a failure. Implementations say whether
// they are safe to share between threads.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status write(std::string_view bytes) = 0;
};

// Writes to a descriptor it does not own, retrying on EINTR and after
// partial writes. On a descriptor whose open file description is
// non-blocking (the caller's, or someone else's who shares it) a write that
// finds no room waits for it, as on a blocking one, instead of failing with
// EAGAIN. Error messages read "write <name>: <strerror>". Never
// raises SIGPIPE in a program that ignores it; programs ignore SIGPIPE at
// start (see ignoreWriteSignals in child.h).
class FdWriter final : public Writer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Status write(std::string_view bytes) override;
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
  std::string name_;
};

// Accepts and drops every byte.
class DiscardWriter final : public Writer {
 public:
  Status write(std::string_view) override { return {}; }
};

// Collects everything written; for tests and in-process capture. Not thread-safe.
class StringWriter final : public Writer {
 public:
  Status write(std::string_view bytes) override {
    text_.append(bytes);
    return {};
  }
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

}  // namespace common
