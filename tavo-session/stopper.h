#pragma once

#include <chrono>
#include <optional>

#include "common/child.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/event_loop.h"
#include "common/sync.h"
#include "tavo-session/session_logger.h"

namespace tavo_session {

// Something that can be sent a signal. Besides success and ordinary errors
// `sendSignal` answers Error::Kind::processDone when the process has already been
// reaped or no longer exists; nothing is sent then.
class Signalable {
 public:
  virtual ~Signalable() = default;
  virtual common::Status sendSignal(int signal) = 0;
};

// The child's process handle as a `Signalable`. The handle signals through
// its pidfd and knows when the child has been reaped, so a reused PID is
// never signalled.
class ChildProcess final : public Signalable {
 public:
  explicit ChildProcess(common::Child& child) : child_(child) {}
  common::Status sendSignal(int signal) override;

 private:
  common::Child& child_;
};

// Turns a cancellation into signals to the child: SIGINT, then SIGKILL once
// `grace` has passed by `clock` without the child's end, or SIGKILL alone
// when `grace` is zero or less. It learns of the child's end only through
// `stopped`, which the run closes after the child has been reaped and its
// output drained.
//
// A task of the session's event loop, which must be told of the
// cancellation (subscribe it to `ctx.done()`); `stopped` is closed on the
// loop's own thread, or the loop must be told of it too. Once the stopper
// knows which signal it sent last (SIGINT or SIGKILL), or that it sent none
// (0), `report` has that one value, and it never changes; at the latest
// that is the step after `stopped` closed. From its start on it needs no
// memory: the child gets its grace time when a hostile client has used up
// the address space.
class Stopper final : public common::EventLoop::Task {
 public:
  Stopper(Logger& logger, Logger& debug, const common::CancelContext& ctx, Signalable& cmdProcess,
          std::chrono::nanoseconds grace, const common::Event& stopped,
          const common::Clock& clock)
      : logger_(logger), debug_(debug), ctx_(ctx), cmdProcess_(cmdProcess), grace_(grace),
        stopped_(stopped), clock_(clock) {}

  // Logs "Starting stopper ..."; the stopper acts from its next step on.
  void start() noexcept;

  void step(common::Clock::time_point now) noexcept override;
  std::optional<common::Clock::time_point> deadline() const noexcept override { return killAt_; }

  // The signal sent last, 0 for none; nullopt until that is known.
  std::optional<int> report() const noexcept { return report_; }

  // Logs the attempt and delivers `signal`; returns true when the child was
  // found finished. A delivery that fails otherwise is logged and counts as
  // delivered.
  bool signalChild(int signal) noexcept;

 private:
  enum class State { idle, watching, interrupting, reported };

  void finish(int sent) noexcept;

  Logger& logger_;
  Logger& debug_;
  const common::CancelContext& ctx_;
  Signalable& cmdProcess_;
  std::chrono::nanoseconds grace_;
  const common::Event& stopped_;
  const common::Clock& clock_;
  State state_ = State::idle;
  std::optional<common::Clock::time_point> killAt_;  // while interrupting
  std::optional<int> report_;
};

}  // namespace tavo_session
