#include "tavo-session/signals.h"

#include <signal.h>

#include "common/signal_name.h"
#include "tavo-session/task_boundary.h"

namespace tavo_session {

void signals(Logger& logger, Logger& debug, common::SignalSubscription& signaled,
             common::CancelContext& ctx) {
  (void)debug;
  while (auto signal = signaled.receive()) {
    // The descriptions of SIGINT and SIGTERM are short enough to need no
    // memory, and Printf needs none either.
    logger.Printf("Received signal: {}", common::signalDescription(*signal));
    ctx.cancel();
  }
}

common::Result<std::unique_ptr<SignalTask>> SignalTask::start(Logger& logger, Logger& debug,
                                                              common::CancelContext& ctx,
                                                              common::Env& env) {
  auto subscription = common::SignalSubscription::subscribe({SIGINT, SIGTERM}, env);
  if (!subscription) {
    return common::Error::wrap("Unable to subscribe to signals: ", std::move(subscription).error());
  }
  std::unique_ptr<SignalTask> task(new SignalTask());
  task->subscription_ = std::move(subscription).value();
  common::SignalSubscription& signaled = *task->subscription_;
  auto thread = env.startThread([&logger, &debug, &signaled, &ctx] {
    // Without this task the two signals could no longer be taken: a failure
    // ends the session.
    runTask(logger, ctx, "The signal task", [&] { signals(logger, debug, signaled, ctx); });
  });
  // The subscription ends with `task` on this thread, as it must.
  if (!thread) return common::Error::wrap("Unable to start the signal task: ", std::move(thread).error());
  task->thread_ = std::move(thread).value();
  return task;
}

SignalTask::~SignalTask() {
  subscription_->close();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tavo_session
