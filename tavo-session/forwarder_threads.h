#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "common/child.h"
#include "common/env.h"
#include "common/error.h"
#include "common/event_loop.h"
#include "common/launcher.h"
#include "common/sync.h"
#include "common/unique_fd.h"
#include "common/writer.h"
#include "tavo-session/log_queue.h"
#include "tavo-session/output_forwarder.h"
#include "tavo-session/session.h"
#include "tavo-session/session_logger.h"

namespace tavo_session {

// What the forwarders read and where they write.
struct ChildStreams {
  int stdoutInput;  // the read ends of the child's pipes
  int stderrInput;
  common::Writer& stdoutStream;
  common::Writer& stderrStream;
};

// How the child's start ended (ForwarderThreads::startChild).
struct ChildStart {
  // The child, once it runs.
  std::unique_ptr<common::Child> child;
  // No child: the launcher refused the start.
  std::optional<common::Error> refused;
  // An error that ends the run as it is: the start itself failed, with no
  // child ("Unable to start the session: ..."), or the child runs but its
  // PID record could not be written ("Unable to write the child PID to
  // caller: ..."); that child is never waited for and dies by its
  // parent-death signal when the thread that started it ends, as the run
  // returns.
  std::optional<common::Error> failure;
  // The child runs and nothing else went wrong but memory or a library:
  // the run stops the child, reaps it and reports this.
  std::optional<common::Error> runFailure;
};

// The session's two output threads, one per stream of the child, each
// doing what can wait for someone outside the session, so that nothing
// that serves (the event loop, the HTTP workers) ever does:
//
// - the standard output thread starts the child (and waits for its exec,
//   which a write lease or a hung file system can hold up), logs "Started
//   session process: ...", writes the PID record (which a caller that does
//   not read descriptor 3 holds up), then forwards the child's standard
//   output. The child's parent-death signal is bound to this thread, so it
//   stays until the child has been reaped;
// - the standard error thread writes the session's own log lines (it is
//   the drainer of `logLines`) and, once the PID record is out, forwards
//   the child's standard error between them.
//
// Neither forwards a line of the child before the PID record is out. Both
// are started before the child, so that a limit that refuses one fails
// the start with no child. Destroying this ends them in the one order that
// cannot block (but for a write that blocks): the stop signal, so they
// give up within kOutputDrainTime, the release of a start never asked for,
// the finish of the log lines, the joins; a start that was asked for must
// have ended first (startEnded), as nothing can cut short the wait for an
// exec.
class ForwarderThreads {
 public:
  // Error: "Unable to start the output forwarders: ..."; the threads
  // already started have ended by then. The loop is told when the start
  // ends and when each forwarder ends.
  static common::Result<std::unique_ptr<ForwarderThreads>> start(
      common::CancelContext& ctx, Logger& logger, Logger& debug, const ChildStreams& streams,
      LogQueue& logLines, common::EventLoop& loop, common::Env& env);

  ForwarderThreads(const ForwarderThreads&) = delete;
  ForwarderThreads& operator=(const ForwarderThreads&) = delete;
  ~ForwarderThreads();

  // Hands the start to the standard output thread: it spawns `start`
  // (prepared on the caller's thread, so that the spawn needs no memory),
  // closes `childEnds` (our copies of what the child writes to), logs and
  // writes the PID record to `pidout`, and lets both threads forward once
  // the record is out. Returns at once; startEnded() tells when that is
  // done. Call once.
  void startChild(std::unique_ptr<common::PendingStart> start, common::Writer& pidout,
                  std::array<common::UniqueFd, 2> childEnds) noexcept;

  bool startEnded() const { return startEnded_.closed(); }
  // How it ended; the caller may take the child. Only once startEnded(),
  // on the thread that prepared the start, which this frees.
  ChildStart& childStart() noexcept {
    launch_.reset();
    return childStart_;
  }

  // After the child has been reaped: each forwarder ends at end of input,
  // or kOutputDrainTime from now if something (a background grandchild)
  // still holds its pipe.
  void drain() noexcept { outputStopper_.close(); }
  // Whether both forwarders have ended (or never began).
  bool drained() const { return stdoutDone_.closed() && stderrDone_.closed(); }

 private:
  struct Launch {
    std::unique_ptr<common::PendingStart> start;
    common::Writer* pidout;
    std::array<common::UniqueFd, 2> childEnds;
  };

  ForwarderThreads(common::CancelContext& ctx, Logger& debug, LogQueue& logLines,
                   common::UniqueFd outputEvent, common::EventLoop& loop)
      : ctx_(ctx), debug_(debug), logLines_(logLines), outputStopper_(std::move(outputEvent)),
        startEnd_(startEnded_, loop), stdoutEnd_(stdoutDone_, loop), stderrEnd_(stderrDone_, loop) {}

  // The standard output thread's part before it forwards: the spawn, then
  // the announcement (the debug line and the PID record). Apart, so that
  // the deepest of them sets how much of the thread's stack is ever used,
  // not the two together.
  void startAndAnnounce() noexcept;
  [[gnu::noinline]] void spawnChild() noexcept;
  [[gnu::noinline]] void announceChild() noexcept;
  // A log line takes a few KiB of stack (probed page by page as the frame
  // is made), whether it is on or not: this thread's stack, at rest, is a
  // page smaller for not entering it when it is off.
  [[gnu::noinline]] void logStarted(const SessionPidInfo& pids) noexcept;
  // The standard error thread's part until the child's output may be forwarded.
  void writeLogLinesUntilLaunched() noexcept;

  common::CancelContext& ctx_;
  Logger& debug_;
  LogQueue& logLines_;
  OutputStopper outputStopper_;
  // Made here, before the child starts: forwarding then needs no memory.
  ForwardingBuffers stdoutBuffers_, stderrBuffers_;

  // Set before `go_` is closed; nullopt when the run ends without a start,
  // and once the start has ended.
  std::optional<Launch> launch_;
  common::Event go_;
  // Written by the standard output thread before `startEnded_` is closed.
  ChildStart childStart_;
  common::Event startEnded_;
  // The PID record is out: both may forward.
  std::atomic<bool> childRuns_{false};
  common::Event stdoutDone_, stderrDone_;
  common::Subscription<const common::Event> startEnd_, stdoutEnd_, stderrEnd_;
  std::jthread stdoutThread_, stderrThread_;
};

}  // namespace tavo_session
