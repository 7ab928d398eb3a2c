#include "varlock/cmd/varlock/signals.h"

#include <signal.h>

#include <optional>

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
  auto subscribed = common::SignalSubscription::subscribe({SIGINT, SIGTERM});
  if (!subscribed) return std::move(subscribed).error();
  std::unique_ptr<SignalSubscription> subscription(new SignalSubscription());
  subscription->subscription_ = std::move(subscribed).value();
  subscription->pump_ = std::thread([&signaled = *subscription->subscription_, queue = std::move(queue)] {
    while (std::optional<int> signal = signaled.receive()) {
      // Never blocks: with the queue full the signal is dropped.
      queue->trySend(*signal);
    }
  });
  return subscription;
}

SignalSubscription::~SignalSubscription() {
  subscription_->close();
  pump_.join();
}

}  // namespace varlock
