#pragma once

#include <memory>
#include <thread>

#include "common/env.h"
#include "common/error.h"
#include "common/signal_subscription.h"
#include "common/sync.h"
#include "tavo-session/session_logger.h"

namespace tavo_session {

// The signal task: logs "Received signal: %s" for each signal taken from
// `signaled` and cancels `ctx`, until the subscription is closed. Needs no
// memory: a session whose address space is used up still takes SIGTERM and
// gives its child the grace time.
void signals(Logger& logger, Logger& debug, common::SignalSubscription& signaled,
             common::CancelContext& ctx);

// Subscribes to SIGINT and SIGTERM and runs the signal task on a thread of
// its own, both asked of `env`; a refusal of either is the error ("Unable
// to subscribe to signals: ...", "Unable to start the signal task: ..."),
// with nothing left behind. Start it before any other thread and before the
// child, so that the two signals can only be taken through the
// subscription. Destroying it stops and joins the task, then ends the
// subscription; destroy it on the thread that created it.
class SignalTask {
 public:
  static common::Result<std::unique_ptr<SignalTask>> start(Logger& logger, Logger& debug,
                                                           common::CancelContext& ctx,
                                                           common::Env& env = common::Env::system());
  ~SignalTask();

 private:
  SignalTask() = default;
  std::unique_ptr<common::SignalSubscription> subscription_;
  std::jthread thread_;
};

}  // namespace tavo_session
