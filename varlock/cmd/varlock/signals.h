#pragma once

#include <signal.h>

#include <memory>
#include <optional>

#include "common/child.h"
#include "common/env.h"
#include "common/error.h"
#include "common/unique_fd.h"
#include "varlock/cmd/varlock/log.h"

namespace varlock {

// While it lives, SIGINT, SIGTERM and SIGCHLD do not act on the process but
// wait in a signalfd, to be taken one at a time. It blocks them in the
// calling thread, which every thread started later inherits, so create it
// on the main thread before any other thread exists; children start with
// an empty mask all the same (common::start). A blocked signal stays pending
// even when its disposition is "ignore", so signals inherited as ignored (a
// shell's background job) arrive too.
class SignalReader {
 public:
  // The signalfd comes from `env`. Errors carry the errno.
  static common::Result<std::unique_ptr<SignalReader>> start(common::Env& env);
  // Restores the calling thread's mask: from then on the signals, including
  // one that arrived and was not taken, act on the process again.
  ~SignalReader();

  SignalReader(const SignalReader&) = delete;
  SignalReader& operator=(const SignalReader&) = delete;

  // Readable while a signal waits.
  int fd() const noexcept { return fd_.get(); }
  // The next waiting signal; nullopt when none waits.
  std::optional<int> next() noexcept;
  // Drops every signal waiting now.
  void drop() noexcept;

 private:
  SignalReader() = default;

  common::UniqueFd fd_;
  sigset_t previousMask_{};
};

// Sends `signal` to the child: SIGINT stays SIGINT, SIGTERM stays SIGTERM.
// When the delivery fails (typically because the child has ended), logs
// "Unable to signal process %d: %s" and changes nothing else: whether and
// how the child ends is its own affair.
void signals(int signal, common::Child& child, const Logger& logger) noexcept;

}  // namespace varlock
