/*
 * Builds a subscription by blocking the signals in the calling thread, then opening a non-blocking
 * signalfd for the same mask through env. next reads one record at a time. The destructor closes
 * the descriptor before restoring the saved mask.
 */
#include "common/signal_subscription.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace common {

Result<std::unique_ptr<SignalSubscription>> SignalSubscription::subscribe(
    std::initializer_list<int> signals, Env& env) {
  std::unique_ptr<SignalSubscription> subscription(new SignalSubscription());
  sigset_t mask;
  sigemptyset(&mask);
  for (int signal : signals) {
    // An invalid signal number fails here, before any mask has changed.
    if (sigaddset(&mask, signal) != 0) return Error::fromErrno(errno, "sigaddset");
  }
  // pthread_sigmask reports its error as the return value, not in errno; the old mask is kept for
  // the destructor.
  if (int error = ::pthread_sigmask(SIG_BLOCK, &mask, &subscription->previousMask_); error != 0) {
    return Error::fromErrno(error, "pthread_sigmask");
  }
  auto signalsFd = env.signalFd(mask, SFD_NONBLOCK);
  if (!signalsFd) {
    ::pthread_sigmask(SIG_SETMASK, &subscription->previousMask_, nullptr);
    return std::move(signalsFd).error();
  }
  subscription->signals_ = std::move(signalsFd).value();
  if (sigismember(&mask, SIGCHLD) == 1) {
    struct sigaction current {};
    // Only an ignored SIGCHLD is reset; a handler the caller installed is left alone.
    if (::sigaction(SIGCHLD, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      struct sigaction standard {};
      standard.sa_handler = SIG_DFL;
      ::sigaction(SIGCHLD, &standard, nullptr);
    }
  }
  return subscription;
}

SignalSubscription::~SignalSubscription() {
  signals_.reset();
  ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

std::optional<int> SignalSubscription::next() noexcept {
  for (;;) {
    signalfd_siginfo info;
    const ssize_t n = ::read(signals_.get(), &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    // Interrupted reads retry; an empty descriptor (EAGAIN) or any other failure gives nullopt.
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

}  // namespace common
