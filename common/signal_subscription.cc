#include "common/signal_subscription.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace common {

Result<std::unique_ptr<SignalSubscription>> SignalSubscription::subscribe(
    std::initializer_list<int> signals, Env& env) {
  std::unique_ptr<SignalSubscription> subscription(new SignalSubscription());
  sigset_t mask;
  sigemptyset(&mask);
  for (int signal : signals) {
    if (sigaddset(&mask, signal) != 0) return Error::fromErrno(errno, "sigaddset");
  }
  auto closing = env.eventFd(0, EFD_NONBLOCK);
  if (!closing) return std::move(closing).error();
  subscription->closing_ = std::move(closing).value();
  if (int error = ::pthread_sigmask(SIG_BLOCK, &mask, &subscription->previousMask_); error != 0) {
    return Error::fromErrno(error, "pthread_sigmask");
  }
  auto signalsFd = env.signalFd(mask, SFD_NONBLOCK);
  if (!signalsFd) {
    ::pthread_sigmask(SIG_SETMASK, &subscription->previousMask_, nullptr);
    return std::move(signalsFd).error();
  }
  subscription->signals_ = std::move(signalsFd).value();
  return subscription;
}

SignalSubscription::~SignalSubscription() {
  signals_.reset();
  ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

std::optional<int> SignalSubscription::receive() {
  for (;;) {
    // A signal that is already there is taken even after `close`, so none
    // that came in time is lost.
    signalfd_siginfo info;
    ssize_t n = ::read(signals_.get(), &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return std::nullopt;

    struct pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {closing_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return std::nullopt;
    if ((fds[0].revents & POLLIN) == 0 && (fds[1].revents & POLLIN) != 0) return std::nullopt;
  }
}

void SignalSubscription::close() {
  const std::uint64_t one = 1;
  while (::write(closing_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace common
