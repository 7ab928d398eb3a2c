#pragma once

#include <string>

#include "common/error.h"
#include "common/unique_fd.h"

namespace varlock {

// Writes a text into the child's standard input pipe whenever the pipe has
// room, without ever blocking, so that a text larger than the pipe's buffer
// never holds up the launcher; closes the pipe once the text is through, so
// that the child reads end of file. A child that closes its end early (a
// broken pipe) is no error: the rest of the text is dropped. Not
// thread-safe; it needs no thread of its own.
class StdinFeeder {
 public:
  // Takes our end of the pipe and makes it non-blocking (the child's end is
  // a separate open file and stays blocking).
  static common::Result<StdinFeeder> start(common::UniqueFd pipe, std::string text);

  // The pipe while text is left to write (wait for it to be writable);
  // -1 once the feeding has ended.
  int fd() const noexcept { return pipe_.get(); }
  // Writes what the pipe takes now; closes it when the text is through or
  // the pipe has failed.
  void feed() noexcept;
  // Ends the feeding, written or not, and closes the pipe: the child has
  // ended, and a process it left behind may still hold the pipe unread.
  void stop() noexcept { pipe_.reset(); }

 private:
  StdinFeeder(common::UniqueFd pipe, std::string text)
      : pipe_(std::move(pipe)), text_(std::move(text)) {}

  common::UniqueFd pipe_;
  std::string text_;
  std::size_t written_ = 0;
};

}  // namespace varlock
