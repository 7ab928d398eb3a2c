#include "varlock/cmd/varlock/stdin_feeder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace varlock {

common::Result<StdinFeeder> StdinFeeder::start(common::UniqueFd pipe, std::string text) {
  const int flags = ::fcntl(pipe.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pipe.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return common::Error::fromErrno(errno, "set stdin pipe non-blocking");
  }
  StdinFeeder feeder(std::move(pipe), std::move(text));
  // Nothing to write: the child reads end of file at once.
  if (feeder.text_.empty()) feeder.stop();
  return feeder;
}

void StdinFeeder::feed() noexcept {
  while (pipe_.valid() && written_ < text_.size()) {
    const ssize_t n = ::write(pipe_.get(), text_.data() + written_, text_.size() - written_);
    if (n > 0) {
      written_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    // EPIPE (the child closed its end) and any other fault end the feeding.
    break;
  }
  stop();
}

}  // namespace varlock
