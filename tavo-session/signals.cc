#include "tavo-session/signals.h"

#include <signal.h>

#include "common/signal_name.h"

namespace tavo_session {

void signals(Logger& logger, Logger& debug, common::SignalSubscription& signaled,
             common::CancelContext& ctx) {
  (void)debug;
  while (auto signal = signaled.receive()) {
    logger.Printf("Received signal: {}", common::signalDescription(*signal));
    ctx.cancel();
  }
}

common::Result<std::unique_ptr<SignalTask>> SignalTask::start(Logger& logger, Logger& debug,
                                                              common::CancelContext& ctx) {
  auto subscription = common::SignalSubscription::subscribe({SIGINT, SIGTERM});
  if (!subscription) return std::move(subscription).error();
  std::unique_ptr<SignalTask> task(new SignalTask());
  task->subscription_ = std::move(subscription).value();
  common::SignalSubscription& signaled = *task->subscription_;
  task->thread_ = std::thread([&logger, &debug, &signaled, &ctx] { signals(logger, debug, signaled, ctx); });
  return task;
}

SignalTask::~SignalTask() {
  subscription_->close();
  thread_.join();
}

}  // namespace tavo_session
