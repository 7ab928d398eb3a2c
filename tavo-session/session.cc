#include "tavo-session/session.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/eventfd.h>

#include <array>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "common/child.h"
#include "common/env.h"
#include "common/exit_status.h"
#include "common/launcher.h"
#include "common/out_of_memory.h"
#include "common/signal_name.h"
#include "common/sync.h"
#include "common/unique_fd.h"
#include "prometheus/endpoint.h"
#include "tavo-session/http_endpoints.h"
#include "tavo-session/metrics_holder.h"
#include "tavo-session/output_forwarder.h"
#include "tavo-session/process_monitor.h"
#include "tavo-session/session_metrics.h"
#include "tavo-session/signals.h"
#include "tavo-session/stopper.h"
#include "tavo-session/task_boundary.h"

namespace tavo_session {
namespace {

common::Error startFailure(common::Error cause) {
  const auto& hints = errnoHints();
  if (auto hint = hints.find(cause.systemErrno()); hint != hints.end()) {
    return common::Error::wrap("Unable to start command; " + std::string(hint->second) + ": ",
                               std::move(cause));
  }
  return common::Error::wrap("Unable to start command: ", std::move(cause));
}

std::array<char, 8> pidRecord(std::int64_t pid) {
  std::array<char, 8> record{};
  auto bits = static_cast<std::uint64_t>(pid);
  for (int i = 7; i >= 0; --i) {
    record[static_cast<std::size_t>(i)] = static_cast<char>(bits & 0xff);
    bits >>= 8;
  }
  return record;
}

// What the threads that work on the child are given.
struct ChildStreams {
  int stdoutInput;  // the read ends of the child's pipes
  int stderrInput;
  common::Writer& stdoutStream;
  common::Writer& stderrStream;
};

// The threads that work on the child (the two output forwarders, the usage
// sampler and the stopper) and the close-only signals they wait on.
//
// They are all started before the child, so that a limit that refuses one
// of them fails the start with no child; each then waits until `launch`
// hands it the child. Destroying this, on any return, ends them in the one
// order that cannot block:
//   1. close `outputStopper` and `stopped`: the forwarders give up within
//      outputDrainTime, and a stopper that has not yet signalled never will
//      (an early return leaves the child to its parent-death signal);
//   2. release the threads that still wait for a child: they end at once;
//   3. cancel `ctx`, which ends the usage sampler;
//   4. close `sentSignal`, refusing a report that nobody will take;
//   5. join the four threads.
// A normal end runs drainOutput and takeStopperReport first, in that order,
// while `ctx` is still live, so the stopper never signals a reaped child.
// Create it after everything its threads use, and before the child.
class ChildTasks {
 public:
  // Errors: "Unable to start the output forwarders: ...", "Unable to start
  // the process monitor: ...", "Unable to start the stopper: ..."; the
  // threads already started have ended by then.
  static common::Result<std::unique_ptr<ChildTasks>> start(
      common::CancelContext& ctx, Logger& logger, Logger& debug, const configuration& config,
      const ChildStreams& streams, metricsHolder& holder, common::Env& env) {
    auto event = env.eventFd(0, EFD_NONBLOCK);
    const std::string forwardersFailed = "Unable to start the output forwarders: ";
    if (!event) return common::Error::wrap(forwardersFailed, std::move(event).error());
    std::unique_ptr<ChildTasks> tasks(new ChildTasks(ctx, std::move(event).value()));
    ChildTasks& self = *tasks;

    auto forwarder = [&](const char* streamName, int input, common::Writer& output,
                         ForwardingBuffers& buffers) {
      return env.startThread([&self, &logger, &debug, streamName, input, &output, &buffers] {
        if (!self.awaitChild()) return;
        // Losing a stream's output is a failure of the session.
        runTask(logger, self.ctx_, "The output forwarder", [&] {
          forwardOutput(logger, debug, streamName, input, output, self.outputStopper_, buffers);
        });
      });
    };
    auto stdoutForwarder =
        forwarder("output", streams.stdoutInput, streams.stdoutStream, self.stdoutBuffers_);
    if (!stdoutForwarder) {
      return common::Error::wrap(forwardersFailed, std::move(stdoutForwarder).error());
    }
    self.stdoutForwarder_ = std::move(stdoutForwarder).value();
    auto stderrForwarder =
        forwarder("error", streams.stderrInput, streams.stderrStream, self.stderrBuffers_);
    if (!stderrForwarder) {
      return common::Error::wrap(forwardersFailed, std::move(stderrForwarder).error());
    }
    self.stderrForwarder_ = std::move(stderrForwarder).value();

    auto monitor = env.startThread([&self, &logger, &debug, &holder, frequency = config.Frequency] {
      if (!self.awaitChild()) return;
      runTask(logger, self.ctx_, "The process monitor", [&] {
        processMonitor(self.ctx_, logger, debug, frequency, holder, self.child_->pid());
      });
    });
    if (!monitor) {
      return common::Error::wrap("Unable to start the process monitor: ", std::move(monitor).error());
    }
    self.monitor_ = std::move(monitor).value();

    auto stopperTask = env.startThread([&self, &logger, &debug, grace = config.Grace] {
      if (!self.awaitChild()) return;
      self.runStopper(logger, debug, grace);
    });
    if (!stopperTask) {
      return common::Error::wrap("Unable to start the stopper: ", std::move(stopperTask).error());
    }
    self.stopperTask_ = std::move(stopperTask).value();
    return tasks;
  }

  ChildTasks(const ChildTasks&) = delete;
  ChildTasks& operator=(const ChildTasks&) = delete;

  ~ChildTasks() {
    outputStopper_.close();
    stopped_.close();
    launched_.close();
    ctx_.cancel();
    sentSignal_.close();
    for (std::jthread* task : {&stdoutForwarder_, &stderrForwarder_, &stopperTask_, &monitor_}) {
      if (task->joinable()) task->join();
    }
  }

  // Hands every thread the child, which must outlive this object: the
  // forwarders, the sampler and the stopper begin their work. Call once the
  // PID record is out, so that no output of the child comes before it.
  void launch(common::Child& child) noexcept {
    if (launched_.closed()) return;
    child_ = &child;
    launched_.close();
  }

  // After the child has been reaped: each forwarder ends at end of input, or
  // outputDrainTime after this if something (a background grandchild) still
  // holds its pipe.
  void drainOutput() {
    outputStopper_.close();
    if (stdoutForwarder_.joinable()) stdoutForwarder_.join();
    if (stderrForwarder_.joinable()) stderrForwarder_.join();
  }

  // After drainOutput: tells the stopper that the child has ended and takes
  // the signal it sent last, 0 for none.
  int takeStopperReport() {
    stopped_.close();
    return sentSignal_.receive().value_or(0);
  }

 private:
  ChildTasks(common::CancelContext& ctx, common::UniqueFd outputEvent)
      : ctx_(ctx), outputStopper_(std::move(outputEvent)) {}

  // Waits for `launch`; false when the run ended without a child.
  bool awaitChild() {
    launched_.wait();
    return child_ != nullptr;  // written before `launched_` was closed
  }

  void runStopper(Logger& logger, Logger& debug, std::chrono::nanoseconds grace) noexcept {
    childProcess handle(*child_);
    try {
      stopper(logger, debug, ctx_, handle, grace, stopped_, sentSignal_).run();
    } catch (...) {
      // Nothing else would end the child now, and the run waits for that:
      // it is killed at once, and the report says so.
      logger.Printf("The stopper failed: {}", common::currentExceptionText());
      ctx_.cancel();
      try {
        (void)handle.Signal(SIGKILL);
        sentSignal_.send(SIGKILL);
      } catch (...) {
        sentSignal_.close();
      }
    }
  }

  common::CancelContext& ctx_;
  OutputStopper outputStopper_;
  // Made here, before the child starts: forwarding then needs no memory.
  ForwardingBuffers stdoutBuffers_, stderrBuffers_;
  common::Event stopped_;
  common::Channel<int> sentSignal_{0};
  common::Event launched_;
  common::Child* child_ = nullptr;  // set once, before `launched_` is closed
  std::jthread stdoutForwarder_, stderrForwarder_, monitor_, stopperTask_;
};

}  // namespace

const std::map<int, std::string_view>& errnoHints() {
  static const std::map<int, std::string_view> hints{
      {ENOEXEC, "confirm the path is a valid executable or shell script with #! header"},
      {EACCES, "confirm the path is executable"},
  };
  return hints;
}

SessionResult exitCodeFromError(const common::Status& waitResult) {
  if (waitResult) return {0, std::nullopt};
  const common::Error& error = waitResult.error();
  if (error.kind() == common::Error::Kind::childStatus) {
    return {common::exitStatusFromWaitStatus(error.value()), std::nullopt};
  }
  return {-1, common::Error::wrap("Unable to determine command exit status: ", error)};
}

namespace {

// The run itself; runTAVOSession adds the boundary for a failure before the
// child starts. From the child's start on, the run contains its failures
// itself: it cancels, so that the stopper stops the child, and reports the
// failure once the child has been reaped.
SessionResult runSession(common::CancelContext& ctx, Logger& logger, Logger& debug,
                         const configuration& config, const std::string& program,
                         const std::vector<std::string>& args, int stdinFd,
                         common::Writer& stdoutStream, common::Writer& stderrStream,
                         common::Writer& pidout, common::Launcher& launcher, common::Env& env) {
  // Until the child runs, a failure only has to cancel; from then on
  // ChildTasks undoes everything on every return.
  auto fail = [&ctx](common::Error error) {
    ctx.cancel();
    return SessionResult{-1, std::move(error)};
  };

  // From here on SIGINT and SIGTERM cancel the session instead of ending
  // it. Every thread started below inherits the blocked signals; the
  // launcher gives the child an empty mask. Declared first so that, on every
  // return, the subscription ends after everything below has been undone.
  auto signalTask = SignalTask::start(logger, debug, ctx, env);
  if (!signalTask) return fail(std::move(signalTask).error());

  // What the ping handlers share with the idle watcher (`pings`, the
  // hand-over) and with the usage sampler (the latest sample).
  PingQueue pings;
  defaultMetricsHolder metricsHolder;

  // Shared, like the metrics in it: HTTP client threads may still scrape or
  // ping while the run returns. Registration failures are logged and the run
  // goes on; leaving this scope, on any return, undoes the registrations in
  // reverse order.
  auto registry = std::make_shared<prometheus::Registry>();
  SessionMetrics sessionMetrics(registry);
  sessionMetrics.registerSessionMetrics(logger, config);

  // Creating the endpoint registers its own two metrics, which stay for the
  // rest of the process.
  auto metricsEndpoint = std::make_shared<prometheus::MetricsEndpoint>(registry);

  metricSetter<prometheus::Gauge> lastPing(sessionMetrics.lastPingShared());
  metricAdder<prometheus::Counter> pingCount(sessionMetrics.pingCountShared());
  const pingHandler ping{logger, debug, ctx, config.Idle, pings, lastPing, pingCount,
                         metricsHolder};
  http::Router router;
  router.handle("/ping", pingRoute(ping));
  router.handle("/metrics", metricsRoute(*metricsEndpoint));

  // Idle clients must not starve the session of descriptors; the child
  // still gets the limit the session was given.
  const std::optional<rlim_t> givenOpenFilesLimit = common::raiseOpenFilesLimit();

  // Failing here leaves no child and nothing listening.
  auto listener = http::listenTCP(config.Address, env);
  if (!listener) {
    return fail(common::Error::wrap("Unable to listen to address " + config.Address + ": ",
                                    std::move(listener).error()));
  }

  // Declared after everything the handlers use: leaving this scope stops the
  // server and the idle watcher and waits until no handler runs before any
  // of that is destroyed.
  auto httpTasks = HttpTasks::start(ctx, logger, debug, std::move(*listener), router, pings,
                                    config.Idle, env);
  if (!httpTasks) return fail(std::move(httpTasks).error());

  // Close-on-exec: the child gets the write end as its stdout or stderr
  // through the launcher, and no other descriptor of the pair.
  auto stdoutPipe = env.pipe(0);
  if (!stdoutPipe) return fail(common::Error::wrap("Unable to create stdout pipe: ", stdoutPipe.error()));
  auto stderrPipe = env.pipe(0);
  if (!stderrPipe) return fail(common::Error::wrap("Unable to create stderr pipe: ", stderrPipe.error()));
  const common::UniqueFd stdoutInput = std::move(stdoutPipe->read);
  const common::UniqueFd stderrInput = std::move(stderrPipe->read);

  // Declared before the tasks that use it, so that they have ended before
  // it goes.
  std::unique_ptr<common::Child> child;
  auto childTasks = ChildTasks::start(
      ctx, logger, debug, config,
      ChildStreams{stdoutInput.get(), stderrInput.get(), stdoutStream, stderrStream},
      metricsHolder, env);
  if (!childTasks) return fail(std::move(childTasks).error());
  ChildTasks& tasks = **childTasks;

  // PATH lookup for a bare name, our environment and working directory, our
  // stdin as it is, parent-death SIGKILL.
  common::Command command;
  command.program = program;
  command.args = args;
  command.in = common::Stdio::descriptor(stdinFd);
  command.out = common::Stdio::descriptor(stdoutPipe->write.get());
  command.err = common::Stdio::descriptor(stderrPipe->write.get());
  command.openFilesSoftLimit = givenOpenFilesLimit;
  auto started = launcher.start(std::move(command));
  if (!started) return fail(startFailure(std::move(started).error()));
  child = std::move(started).value();
  // From here on a failure has a child to stop with its grace time: memory
  // that runs out is an exception again, for the boundaries below.
  common::throwOnOutOfMemory();

  // Only the child (and whoever inherits from it) keeps the write ends, so
  // end of input comes when they have all closed them.
  stdoutPipe->write.reset();
  stderrPipe->write.reset();

  std::optional<common::Error> failure;
  common::Status waitResult;
  try {
    const SessionPidInfo pids{static_cast<std::int64_t>(::getpid()),
                              static_cast<std::int64_t>(child->pid())};
    debug.Printf("Started session process: {}", pids);

    // The PID record goes out before any of the child's output is forwarded.
    const auto record = pidRecord(pids.ChildPid);
    if (auto written = pidout.write({record.data(), record.size()}); !written) {
      // Our caller cannot know the child: it is not waited for, and ends
      // with us by its parent-death signal.
      return fail(
          common::Error("Unable to write the child PID to caller: " + written.error().message()));
    }
    tasks.launch(*child);
    // The child's /proc figures at every scrape, then the started time.
    sessionMetrics.registerChildMetrics(logger, [pid = child->pid()] { return pid; });

    // As the first process of a container the session also reaps the orphans
    // handed to it meanwhile.
    waitResult = child->wait(common::adoptedChildren());
  } catch (...) {
    // Memory or a library failed us while the child runs: it is stopped
    // through the stopper, with its grace time, and the run fails once it
    // has been reaped.
    failure = common::currentExceptionError("Unable to run the session: ", outOfMemoryError());
    tasks.launch(*child);
    ctx.cancel();
    if (!child->reaped()) {
      try {
        (void)child->wait(common::adoptedChildren());
      } catch (...) {
      }
    }
  }
  tasks.drainOutput();
  SessionResult result;
  if (failure) {
    result = SessionResult{-1, *failure};
  } else {
    try {
      result = exitCodeFromError(waitResult);
    } catch (...) {
      result = SessionResult{-1, common::currentExceptionError(
                                     "Unable to determine command exit status: ", outOfMemoryError())};
    }
  }

  // Only now, with the child reaped and its output drained, is the
  // stopper's report final. When it sent nothing the child's own end
  // decides; when it stopped the child, that is a normal end of the session,
  // unless a failure of the session was the reason.
  const int sent = tasks.takeStopperReport();
  if (sent == 0) return result;
  logger.Printf("Terminated subprocess with signal: {}", common::signalDescription(sent));
  if (failure) return result;
  return SessionResult{0, std::nullopt};
}

}  // namespace

SessionResult runTAVOSession(Logger& logger, Logger& debug, const configuration& config,
                             const std::string& program, const std::vector<std::string>& args,
                             int stdinFd, common::Writer& stdoutStream,
                             common::Writer& stderrStream, common::Writer& pidout,
                             common::Launcher& launcher, common::Env& env) {
  // The session's cancellation, which every task shares until the last has
  // ended.
  common::CancelContext ctx;
  try {
    return runSession(ctx, logger, debug, config, program, args, stdinFd, stdoutStream,
                      stderrStream, pidout, launcher, env);
  } catch (...) {
    // Before the child starts, any failure ends the run: whatever had been
    // started is undone on the way here. Memory, or a library's own
    // refusal, is "Unable to start the session: ..." with no child.
    ctx.cancel();
    return SessionResult{-1, common::currentExceptionError("Unable to start the session: ",
                                                           outOfMemoryError())};
  }
}

}  // namespace tavo_session
