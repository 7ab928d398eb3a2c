#include "varlock/cmd/varlock/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fmt/format.h>

namespace varlock {

void signals(SignalQueue& queue, const ChildSlot& child, Logger logger) {
  while (std::optional<int> signal = queue.receive()) {
    common::Child* process = child.settled();
    if (process == nullptr) continue;
    common::Status sent = process->signal(*signal);
    if (!sent) {
      logger.print(
          fmt::format("Unable to signal process {}: {}", process->pid(), sent.error().message()));
    }
  }
}

common::Result<std::unique_ptr<SignalSubscription>> SignalSubscription::start(
    std::shared_ptr<SignalQueue> queue) {
  std::unique_ptr<SignalSubscription> subscription(new SignalSubscription());
  subscription->queue_ = std::move(queue);

  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGINT);
  sigaddset(&wanted, SIGTERM);
  if (const int error = pthread_sigmask(SIG_BLOCK, &wanted, &subscription->previousMask_)) {
    return common::Error::fromErrno(error, "block signals");
  }
  const auto restore = [&] { pthread_sigmask(SIG_SETMASK, &subscription->previousMask_, nullptr); };

  subscription->signalFd_.reset(::signalfd(-1, &wanted, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!subscription->signalFd_.valid()) {
    const int error = errno;
    restore();
    return common::Error::fromErrno(error, "signalfd");
  }
  subscription->stopFd_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!subscription->stopFd_.valid()) {
    const int error = errno;
    restore();
    return common::Error::fromErrno(error, "eventfd");
  }
  subscription->thread_ = std::thread([raw = subscription.get()] { raw->receive(); });
  return subscription;
}

void SignalSubscription::receive() {
  pollfd fds[2] = {{signalFd_.get(), POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    while (::read(signalFd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      // Never blocks: with the queue full the signal is dropped.
      queue_->trySend(static_cast<int>(info.ssi_signo));
    }
  }
}

SignalSubscription::~SignalSubscription() {
  const std::uint64_t one = 1;
  while (::write(stopFd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  if (thread_.joinable()) thread_.join();
  pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

}  // namespace varlock
