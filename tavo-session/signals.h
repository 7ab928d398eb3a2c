#pragma once

#include <memory>
#include <optional>
#include <thread>

#include <signal.h>

#include "common/error.h"
#include "common/sync.h"
#include "common/unique_fd.h"
#include "tavo-session/session_logger.h"

namespace tavo_session {

// The session's subscription to SIGINT and SIGTERM. While it exists the two
// signals do not end the process; they are read from it instead.
//
// It blocks both signals in the thread that subscribes, and every thread
// that thread starts afterwards inherits the block, so a signal can only be
// taken through the subscription: subscribe before starting any thread and
// before the child (whose launcher gives it an empty mask and default
// dispositions). The subscription must be ended by that same thread.
class SignalSubscription {
 public:
  static common::Result<std::unique_ptr<SignalSubscription>> subscribe();
  // Restores the subscribing thread's signal mask: from then on a SIGINT or
  // SIGTERM, including one that arrived and was not taken, ends the process.
  ~SignalSubscription();
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

  // Waits for the next signal; nullopt once `close` has been called.
  // One reader at a time.
  std::optional<int> receive();
  // Makes `receive` answer nullopt from now on. Any thread.
  void close();

 private:
  SignalSubscription() = default;

  common::UniqueFd signals_;   // signalfd for SIGINT and SIGTERM
  common::UniqueFd closing_;   // eventfd, readable once closed
  sigset_t previousMask_{};
};

// The signal task: logs "Received signal: %s" for each signal taken from
// `signaled` and cancels `ctx`, until the subscription is closed.
void signals(Logger& logger, Logger& debug, SignalSubscription& signaled, common::CancelContext& ctx);

// Subscribes and runs the signal task on a thread of its own. Destroying it
// stops and joins the task, then ends the subscription; destroy it on the
// thread that created it.
class SignalTask {
 public:
  static common::Result<std::unique_ptr<SignalTask>> start(Logger& logger, Logger& debug,
                                                           common::CancelContext& ctx);
  ~SignalTask();

 private:
  SignalTask() = default;
  std::unique_ptr<SignalSubscription> subscription_;
  std::thread thread_;
};

}  // namespace tavo_session
