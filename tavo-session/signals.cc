/*
 * Drains the session's signal subscription each time its descriptor is readable on the event loop.
 * SIGINT and SIGTERM are logged and cancel the shared context. SIGCHLD only sets a flag that the
 * run collects through takeChildSignal. subscribe asks the Env for the three signals and wraps a
 * refusal in an "Unable to subscribe to signals" error.
 */
#include "tavo-session/signals.h"

#include <signal.h>

#include "common/signal_name.h"

namespace tavo_session {

bool signals(Logger& logger, Logger& debug, common::SignalSubscription& signaled,
             common::CancelContext& ctx) noexcept {
  (void)debug;
  bool child = false;
  // Loops until next() is empty, so several signals from one wakeup are all handled.
  while (const std::optional<int> signal = signaled.next()) {
    if (*signal == SIGCHLD) {
      child = true;
      continue;
    }
    // The descriptions of SIGINT and SIGTERM are short enough to need no
    // memory, and printf needs none either.
    logger.printf("Received signal: {}", common::signalDescription(*signal));
    ctx.cancel();
  }
  return child;
}

common::Result<std::unique_ptr<SignalTask>> SignalTask::subscribe(Logger& logger, Logger& debug,
                                                                  common::CancelContext& ctx,
                                                                  common::Env& env) {
  auto subscription = common::SignalSubscription::subscribe({SIGINT, SIGTERM, SIGCHLD}, env);
  if (!subscription) {
    return common::Error::wrap("Unable to subscribe to signals: ", std::move(subscription).error());
  }
  return std::unique_ptr<SignalTask>(
      new SignalTask(logger, debug, ctx, std::move(subscription).value()));
}

void SignalTask::onReadable() noexcept {
  // Only sets the flag, never clears it, so a SIGCHLD the run has not yet taken is kept.
  if (signals(logger_, debug_, *subscription_, ctx_)) childSignalled_ = true;
}

}  // namespace tavo_session
