#pragma once

#include <signal.h>

#include <initializer_list>
#include <memory>
#include <optional>

#include "common/env.h"
#include "common/error.h"
#include "common/unique_fd.h"

namespace common {

// A subscription to some signals: while it exists they do not act on the
// process but are read from it instead.
//
// It blocks the signals in the thread that subscribes, and every thread that
// thread starts afterwards inherits the block, so a signal can only be taken
// through the subscription: subscribe before starting any thread and before
// any child (`start` gives children an empty mask and default dispositions).
// A blocked signal stays pending even when its disposition is "ignore", so
// signals inherited as ignored (a shell's background job) arrive too.
// The subscription must be destroyed by the thread that subscribed.
class SignalSubscription {
 public:
  // Its two descriptors (a signalfd and an eventfd) are asked of `env`.
  static Result<std::unique_ptr<SignalSubscription>> subscribe(std::initializer_list<int> signals,
                                                               Env& env = Env::system());
  // Restores the subscribing thread's signal mask: from then on the signals,
  // including one that arrived and was not taken, act on the process again.
  ~SignalSubscription();
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

  // Waits for the next signal; nullopt once `close` has been called and no
  // signal is left waiting. One reader at a time. A signal sent to one
  // thread (rather than to the process) is seen only by that thread.
  std::optional<int> receive();
  // Makes `receive` answer nullopt once the waiting signals are taken,
  // waking a reader that is blocked. Any thread.
  void close();

 private:
  SignalSubscription() = default;

  UniqueFd signals_;  // signalfd for the subscribed signals
  UniqueFd closing_;  // eventfd, readable once closed
  sigset_t previousMask_{};
};

}  // namespace common
