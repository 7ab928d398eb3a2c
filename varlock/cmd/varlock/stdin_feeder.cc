#include "varlock/cmd/varlock/stdin_feeder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace varlock {

common::Result<std::unique_ptr<StdinFeeder>> StdinFeeder::start(common::UniqueFd pipe,
                                                                std::string text) {
  std::unique_ptr<StdinFeeder> feeder(new StdinFeeder());
  // Our end only: the child's end is a separate open file and stays blocking.
  const int flags = ::fcntl(pipe.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pipe.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return common::Error::fromErrno(errno, "set stdin pipe non-blocking");
  }
  feeder->stopFd_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!feeder->stopFd_.valid()) return common::Error::fromErrno(errno, "eventfd");
  feeder->pipe_ = std::move(pipe);
  feeder->text_ = std::move(text);
  // The child runs already: a thread that cannot be made is an error for the
  // caller to report, never an exception that would end the launcher.
  try {
    feeder->thread_ = std::thread([raw = feeder.get()] { raw->feed(); });
  } catch (const std::system_error& error) {
    return common::Error::fromErrno(error.code().value(), "start stdin writer");
  }
  return feeder;
}

void StdinFeeder::feed() {
  std::size_t written = 0;
  pollfd fds[2] = {{pipe_.get(), POLLOUT, 0}, {stopFd_.get(), POLLIN, 0}};
  while (written < text_.size()) {
    const ssize_t n = ::write(pipe_.get(), text_.data() + written, text_.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EPIPE (the child closed its end) and any other fault end the feeding.
    if (n < 0 && errno != EAGAIN) break;
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
    // POLLERR on the pipe means the reader is gone; the next write says EPIPE.
  }
  // Closing here gives the child end of file as soon as the text is through.
  pipe_.reset();
}

void StdinFeeder::stop() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  while (::write(stopFd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
  pipe_.reset();
}

}  // namespace varlock
