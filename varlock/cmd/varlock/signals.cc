#include "varlock/cmd/varlock/signals.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>

namespace varlock {

common::Result<std::unique_ptr<SignalReader>> SignalReader::start(common::Env& env) {
  std::unique_ptr<SignalReader> reader(new SignalReader());
  sigset_t mask;
  sigemptyset(&mask);
  for (const int signal : {SIGINT, SIGTERM, SIGCHLD}) sigaddset(&mask, signal);
  if (const int error = ::pthread_sigmask(SIG_BLOCK, &mask, &reader->previousMask_); error != 0) {
    return common::Error::fromErrno(error, "pthread_sigmask");
  }
  auto made = env.signalFd(mask, SFD_NONBLOCK);
  if (!made) {
    ::pthread_sigmask(SIG_SETMASK, &reader->previousMask_, nullptr);
    return std::move(made).error();
  }
  reader->fd_ = std::move(made).value();
  return reader;
}

SignalReader::~SignalReader() {
  fd_.reset();
  ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

std::optional<int> SignalReader::next() noexcept {
  for (;;) {
    signalfd_siginfo info;
    const ssize_t n = ::read(fd_.get(), &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

void SignalReader::drop() noexcept {
  while (next()) {
  }
}

void signals(int signal, common::Child& child, const Logger& logger) noexcept {
  char pid[16];
  const auto [end, failed] = std::to_chars(pid, pid + sizeof pid, child.pid());
  const std::string_view pidText(pid, failed == std::errc() ? static_cast<std::size_t>(end - pid) : 0);
  try {
    const common::Status sent = child.signal(signal);
    if (!sent) logger.print({"Unable to signal process ", pidText, ": ", sent.error().message()});
  } catch (...) {
    // Only the error's text can fail to be made, when memory has run out.
    logger.print({"Unable to signal process ", pidText, ": ", std::strerror(ENOMEM)});
  }
}

}  // namespace varlock
