#pragma once

#include <chrono>

#include "common/child.h"
#include "common/error.h"
#include "common/sync.h"
#include "tavo-session/session_logger.h"

namespace tavo_session {

// Something that can be sent a signal. Besides success and ordinary errors
// `Signal` answers Error::Kind::processDone when the process has already been
// reaped or no longer exists; nothing is sent then.
class signalable {
 public:
  virtual ~signalable() = default;
  virtual common::Status Signal(int signal) = 0;
};

// The child's process handle as a `signalable`. The handle signals through
// its pidfd and knows when the child has been reaped, so a reused PID is
// never signalled.
class childProcess final : public signalable {
 public:
  explicit childProcess(common::Child& child) : child_(child) {}
  common::Status Signal(int signal) override;

 private:
  common::Child& child_;
};

// Turns a cancellation into signals to the child: SIGINT, then SIGKILL once
// `grace` has passed without the child's end, or SIGKILL alone when `grace`
// is zero or less. It learns of the child's end only through `stopped`,
// which the run closes after the child has been reaped and its output
// drained.
//
// `run` sends exactly one report on `sentSignal` and then ends: the signal
// it sent last (SIGINT or SIGKILL), or 0 when it sent none. The report is a
// hand-over, so `run` returns only once the run has taken it.
class stopper {
 public:
  stopper(Logger& logger, Logger& debug, const common::CancelContext& ctx, signalable& cmdProcess,
          std::chrono::nanoseconds grace, const common::Event& stopped, common::Channel<int>& sentSignal)
      : logger_(logger), debug_(debug), ctx_(ctx), cmdProcess_(cmdProcess), grace_(grace),
        stopped_(stopped), sentSignal_(sentSignal) {}

  void run();

  // Logs the attempt and delivers `signal`; returns true when the child was
  // found finished. A delivery that fails otherwise is logged and counts as
  // delivered.
  bool signal(int signal);

 private:
  Logger& logger_;
  Logger& debug_;
  const common::CancelContext& ctx_;
  signalable& cmdProcess_;
  std::chrono::nanoseconds grace_;
  const common::Event& stopped_;
  common::Channel<int>& sentSignal_;
};

}  // namespace tavo_session
