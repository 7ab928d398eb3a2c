#include "tavo-session/stopper.h"

#include <signal.h>

#include "common/saturating_time.h"
#include "common/signal_name.h"

namespace tavo_session {

// The handle already answers processDone both after the reap and when the
// kernel no longer knows the process.
common::Status ChildProcess::sendSignal(int signal) { return child_.signal(signal); }

bool Stopper::signalChild(int signal) noexcept {
  // Short enough to need no memory, like the log line itself: the child gets
  // its signals when a hostile client has used up the address space.
  const char* description = signal == SIGINT ? "interrupt" : "killed";
  logger_.printf("Terminating subprocess with {} ...", description);
  try {
    common::Status delivered = cmdProcess_.sendSignal(signal);
    if (delivered) return false;
    if (delivered.error().kind() == common::Error::Kind::processDone) return true;
    logger_.printf("Unable to send {} to process: {}", description, delivered.error().message());
  } catch (...) {
    // Only describing a failed delivery can throw (for want of memory): the
    // signal counts as sent, and SIGKILL still follows the grace time.
    logger_.printf("Unable to send {} to process: {}", description, common::currentExceptionText());
  }
  return false;
}

void Stopper::start() noexcept {
  if (state_ != State::idle) return;
  debug_.printf("Starting stopper ...");
  state_ = State::watching;
}

void Stopper::finish(int sent) noexcept {
  killAt_.reset();
  report_ = sent;
  state_ = State::reported;
}

void Stopper::step(common::Clock::time_point now) noexcept {
  switch (state_) {
    case State::idle:
    case State::reported:
      return;
    case State::watching:
      // The child's end is looked at first so that, when both have come,
      // nothing is sent to a child that is already gone.
      if (stopped_.closed()) return finish(0);
      if (!ctx_.cancelled()) return;
      if (grace_ <= std::chrono::nanoseconds::zero()) {
        return finish(signalChild(SIGKILL) ? 0 : SIGKILL);
      }
      if (signalChild(SIGINT)) return finish(0);
      // A grace beyond the clock's range is as good as none: the deadline
      // then never comes.
      killAt_ = common::deadlineAfter(clock_.now(), grace_);
      if (!killAt_) killAt_ = common::Clock::time_point::max();
      state_ = State::interrupting;
      [[fallthrough]];
    case State::interrupting:
      if (stopped_.closed()) return finish(SIGINT);
      if (now < *killAt_) return;
      return finish(signalChild(SIGKILL) ? SIGINT : SIGKILL);
  }
}

}  // namespace tavo_session
