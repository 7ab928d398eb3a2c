#include "tavo-session/signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/signal_name.h"

namespace tavo_session {

common::Result<std::unique_ptr<SignalSubscription>> SignalSubscription::subscribe() {
  std::unique_ptr<SignalSubscription> subscription(new SignalSubscription());
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  subscription->closing_ = common::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!subscription->closing_.valid()) return common::Error::fromErrno(errno, "eventfd");
  if (int error = ::pthread_sigmask(SIG_BLOCK, &mask, &subscription->previousMask_); error != 0) {
    return common::Error::fromErrno(error, "pthread_sigmask");
  }
  subscription->signals_ = common::UniqueFd(::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!subscription->signals_.valid()) {
    int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &subscription->previousMask_, nullptr);
    return common::Error::fromErrno(error, "signalfd");
  }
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
  std::uint64_t one = 1;
  (void)!::write(closing_.get(), &one, sizeof one);
}

void signals(Logger& logger, Logger& debug, SignalSubscription& signaled, common::CancelContext& ctx) {
  (void)debug;
  while (auto signal = signaled.receive()) {
    logger.Printf("Received signal: {}", common::signalDescription(*signal));
    ctx.cancel();
  }
}

common::Result<std::unique_ptr<SignalTask>> SignalTask::start(Logger& logger, Logger& debug,
                                                              common::CancelContext& ctx) {
  auto subscription = SignalSubscription::subscribe();
  if (!subscription) return std::move(subscription).error();
  std::unique_ptr<SignalTask> task(new SignalTask());
  task->subscription_ = std::move(subscription).value();
  SignalSubscription& signaled = *task->subscription_;
  task->thread_ = std::thread([&logger, &debug, &signaled, &ctx] { signals(logger, debug, signaled, ctx); });
  return task;
}

SignalTask::~SignalTask() {
  subscription_->close();
  thread_.join();
}

}  // namespace tavo_session
