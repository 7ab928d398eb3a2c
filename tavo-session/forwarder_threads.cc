#include "tavo-session/forwarder_threads.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "common/out_of_memory.h"
#include "tavo-session/session.h"
#include "tavo-session/task_boundary.h"

namespace tavo_session {
namespace {

std::array<char, 8> pidRecord(std::int64_t pid) {
  std::array<char, 8> record{};
  auto bits = static_cast<std::uint64_t>(pid);
  for (int i = 7; i >= 0; --i) {
    record[static_cast<std::size_t>(i)] = static_cast<char>(bits & 0xff);
    bits >>= 8;
  }
  return record;
}

}  // namespace

common::Result<std::unique_ptr<ForwarderThreads>> ForwarderThreads::start(
    common::CancelContext& ctx, Logger& logger, Logger& debug, const ChildStreams& streams,
    LogQueue& logLines, common::EventLoop& loop, common::Env& env) {
  const std::string failed = "Unable to start the output forwarders: ";
  auto event = env.eventFd(0, EFD_NONBLOCK);
  if (!event) return common::Error::wrap(failed, std::move(event).error());
  std::unique_ptr<ForwarderThreads> threads(
      new ForwarderThreads(ctx, debug, logLines, std::move(event).value(), loop));
  ForwarderThreads& self = *threads;

  auto stdoutThread = env.startThread([&self, &logger, &debug, input = streams.stdoutInput,
                                       &output = streams.stdoutStream] {
    self.go_.wait();
    if (self.launch_) self.startAndAnnounce();
    if (self.childRuns_) {
      // Losing a stream's output is a failure of the session.
      runTask(logger, self.ctx_, "The output forwarder", [&] {
        forwardOutput(logger, debug, "output", input, output, self.outputStopper_,
                      self.stdoutBuffers_);
      });
    }
    self.stdoutDone_.close();
    // The child dies with the thread that started it: this one stays until
    // the child has been reaped, or the run returns without waiting for it.
    self.outputStopper_.wait();
  });
  if (!stdoutThread) return common::Error::wrap(failed, std::move(stdoutThread).error());
  self.stdoutThread_ = std::move(stdoutThread).value();

  auto stderrThread = env.startThread([&self, &logger, &debug, input = streams.stderrInput,
                                       &output = streams.stderrStream] {
    self.logLines_.attach();
    self.writeLogLinesUntilLaunched();
    if (self.childRuns_) {
      runTask(logger, self.ctx_, "The output forwarder", [&] {
        forwardOutput(logger, debug, "error", input, output, self.outputStopper_,
                      self.stderrBuffers_, &self.logLines_);
      });
    }
    self.stderrDone_.close();
    // The session's lines go on until the run returns.
    self.logLines_.drainUntilFinished();
  });
  if (!stderrThread) return common::Error::wrap(failed, std::move(stderrThread).error());
  self.stderrThread_ = std::move(stderrThread).value();
  return threads;
}

ForwarderThreads::~ForwarderThreads() {
  outputStopper_.close();
  go_.close();
  logLines_.finish();
  for (std::jthread* thread : {&stdoutThread_, &stderrThread_}) {
    if (thread->joinable()) thread->join();
  }
}

void ForwarderThreads::startChild(std::unique_ptr<common::PendingStart> start, common::Writer& pidout,
                                  std::array<common::UniqueFd, 2> childEnds) noexcept {
  if (go_.closed()) return;
  launch_.emplace(Launch{std::move(start), &pidout, std::move(childEnds)});
  go_.close();
}

void ForwarderThreads::startAndAnnounce() noexcept {
  spawnChild();
  if (childStart_.child) announceChild();
  startEnded_.close();
}

void ForwarderThreads::spawnChild() noexcept {
  ChildStart& start = childStart_;
  try {
    auto started = launch_->start->spawn();
    if (started) {
      start.child = std::move(started).value();
    } else {
      start.refused = std::move(started).error();
    }
  } catch (...) {
    // Before the child runs: memory, or a library's own refusal.
    start.failure = common::currentExceptionError("Unable to start the session: ", outOfMemoryError());
  }
  // Only the child (and whoever inherits from it) keeps the write ends, so
  // end of input comes when they have all closed them.
  for (common::UniqueFd& end : launch_->childEnds) end.reset();
}

void ForwarderThreads::announceChild() noexcept {
  ChildStart& start = childStart_;
  // From here on a failure has a child to stop with its grace time: memory
  // that runs out is an exception again, for the boundaries of the run.
  common::throwOnOutOfMemory();
  try {
    const SessionPidInfo pids{static_cast<std::int64_t>(::getpid()),
                              static_cast<std::int64_t>(start.child->pid())};
    if (debug_.enabled()) logStarted(pids);
    // The PID record goes out before any of the child's output is
    // forwarded. It waits for as long as our caller leaves descriptor 3
    // full; the loop serves meanwhile.
    const auto record = pidRecord(pids.childPid);
    if (auto written = launch_->pidout->write({record.data(), record.size()}); !written) {
      start.failure =
          common::Error("Unable to write the child PID to caller: " + written.error().message());
    }
  } catch (...) {
    start.runFailure = common::currentExceptionError("Unable to run the session: ", outOfMemoryError());
  }
  if (!start.failure) {
    childRuns_ = true;
    logLines_.wake();
  }
}

void ForwarderThreads::logStarted(const SessionPidInfo& pids) noexcept {
  debug_.printf("Started session process: {}", pids);
}

void ForwarderThreads::writeLogLinesUntilLaunched() noexcept {
  for (;;) {
    logLines_.writeWaiting();
    // A start that ends, or a run that returns, rings the doorbell after
    // the change, so neither is missed between this look and the wait.
    if (childRuns_ || logLines_.finishing()) return;
    logLines_.waitForDoorbell();
  }
}

}  // namespace tavo_session
