#include "tavo-session/stopper.h"

#include <signal.h>

#include "common/signal_name.h"

namespace tavo_session {

// The handle already answers processDone both after the reap and when the
// kernel no longer knows the process.
common::Status childProcess::Signal(int signal) { return child_.signal(signal); }

bool stopper::signal(int signal) {
  // Short enough to need no memory, like the log line itself: the child gets
  // its signals when a hostile client has used up the address space.
  const std::string description = common::signalDescription(signal);
  logger_.Printf("Terminating subprocess with {} ...", description);
  try {
    common::Status delivered = cmdProcess_.Signal(signal);
    if (delivered) return false;
    if (delivered.error().kind() == common::Error::Kind::processDone) return true;
    logger_.Printf("Unable to send {} to process: {}", description, delivered.error().message());
  } catch (...) {
    // Only describing a failed delivery can throw (for want of memory): the
    // signal counts as sent, and SIGKILL still follows the grace time.
    logger_.Printf("Unable to send {} to process: {}", description, common::currentExceptionText());
  }
  return false;
}

void stopper::run() {
  debug_.Printf("Starting stopper ...");
  auto report = [this](int sent) { sentSignal_.send(sent); };

  // The child's end comes first among the cases so that, when both are
  // ready, nothing is sent to a child that is already gone.
  if (common::select({common::onClosed(stopped_), common::onClosed(ctx_.done())}) == 0) {
    report(0);
    return;
  }
  int sent = 0;
  if (grace_ > std::chrono::nanoseconds::zero()) {
    if (signal(SIGINT)) {
      report(0);
      return;
    }
    // A grace beyond a century is as good as none and keeps the deadline
    // from overflowing the clock.
    const auto longest = std::chrono::hours(24 * 365 * 100);
    const auto wait = grace_ < longest ? grace_ : std::chrono::nanoseconds(longest);
    if (stopped_.waitUntil(common::Clock::now() + wait)) {
      report(SIGINT);
      return;
    }
    sent = SIGINT;
  }
  report(signal(SIGKILL) ? sent : SIGKILL);
}

}  // namespace tavo_session
