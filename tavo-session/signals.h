#pragma once

#include <memory>

#include "common/env.h"
#include "common/error.h"
#include "common/event_loop.h"
#include "common/signal_subscription.h"
#include "common/sync.h"
#include "tavo-session/session_logger.h"

namespace tavo_session {

// The signal task's work: for each SIGINT or SIGTERM waiting in `signaled`,
// logs "Received signal: %s" and cancels `ctx`; SIGCHLD is only noted.
// Takes every signal waiting and returns whether SIGCHLD was among them.
// Never blocks and needs no memory: a session whose address space is used
// up still takes SIGTERM and gives its child the grace time.
bool signals(Logger& logger, Logger& debug, common::SignalSubscription& signaled,
             common::CancelContext& ctx) noexcept;

// The session's signals, read on its event loop: SIGINT and SIGTERM cancel
// the session, SIGCHLD tells the run that a child may have ended. Subscribe
// before any other thread starts and before the child, so that these
// signals can only be taken here; destroy it on the thread that created
// it, which ends the subscription.
class SignalTask final : public common::EventLoop::Task {
 public:
  // The signalfd is asked of `env`; a refusal is "Unable to subscribe to
  // signals: ...", with the signals left as they were.
  static common::Result<std::unique_ptr<SignalTask>> subscribe(Logger& logger, Logger& debug,
                                                               common::CancelContext& ctx,
                                                               common::Env& env = common::Env::system());

  // Whether SIGCHLD came since the last call.
  bool takeChildSignal() noexcept {
    const bool came = childSignalled_;
    childSignalled_ = false;
    return came;
  }

  void step(common::Clock::time_point) noexcept override {}
  int descriptor() const noexcept override { return subscription_->fd(); }
  void onReadable() noexcept override;

 private:
  SignalTask(Logger& logger, Logger& debug, common::CancelContext& ctx,
             std::unique_ptr<common::SignalSubscription> subscription)
      : logger_(logger), debug_(debug), ctx_(ctx), subscription_(std::move(subscription)) {}

  Logger& logger_;
  Logger& debug_;
  common::CancelContext& ctx_;
  std::unique_ptr<common::SignalSubscription> subscription_;
  bool childSignalled_ = false;
};

}  // namespace tavo_session
