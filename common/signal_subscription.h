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
// process but are read from it instead, through a descriptor that an event
// loop can watch.
//
// It blocks the signals in the thread that subscribes, and every thread that
// thread starts afterwards inherits the block, so a signal can only be taken
// through the subscription: subscribe before starting any thread and before
// any child (`start` gives children an empty mask and default dispositions).
// A blocked signal stays pending even when its disposition is "ignore", so
// signals inherited as ignored arrive too; SIGCHLD, which an ignoring
// process is never sent (the kernel reaps its children instead, and their
// status is lost), gets its default disposition back when it is subscribed,
// and keeps it. The subscription must be destroyed by the thread that
// subscribed.
class SignalSubscription {
 public:
  // Its descriptor (a signalfd) is asked of `env`.
  static Result<std::unique_ptr<SignalSubscription>> subscribe(std::initializer_list<int> signals,
                                                               Env& env = Env::system());
  // Restores the subscribing thread's signal mask: from then on the signals,
  // including one that arrived and was not taken, act on the process again.
  ~SignalSubscription();
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

  // Readable while a signal waits to be taken.
  int fd() const noexcept { return signals_.get(); }

  // The next signal waiting, without blocking; nullopt when none waits. One
  // reader at a time. A signal sent to one thread (rather than to the
  // process) is seen only by that thread. Needs no memory.
  std::optional<int> next() noexcept;

 private:
  SignalSubscription() = default;

  UniqueFd signals_;  // signalfd for the subscribed signals, non-blocking
  sigset_t previousMask_{};
};

}  // namespace common
