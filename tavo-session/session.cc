#include "tavo-session/session.h"

#include <errno.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include "common/child.h"
#include "common/child_end.h"
#include "common/env.h"
#include "common/event_loop.h"
#include "common/exit_status.h"
#include "common/launcher.h"
#include "common/out_of_memory.h"
#include "common/signal_name.h"
#include "common/sync.h"
#include "common/unique_fd.h"
#include "prometheus/endpoint.h"
#include "tavo-session/forwarder_threads.h"
#include "tavo-session/http_endpoints.h"
#include "tavo-session/log_queue.h"
#include "tavo-session/metrics_holder.h"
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

// The loggers write through `queue` while this lives, and to `output`
// again once it ends.
class QueuedLoggers {
 public:
  QueuedLoggers(Logger& logger, Logger& debug, LogQueue& queue, common::Writer& output)
      : logger_(logger), debug_(debug), output_(output) {
    logger_.setOutput(queue);
    debug_.setOutput(queue);
  }
  QueuedLoggers(const QueuedLoggers&) = delete;
  QueuedLoggers& operator=(const QueuedLoggers&) = delete;
  ~QueuedLoggers() {
    logger_.setOutput(output_);
    debug_.setOutput(output_);
  }

 private:
  Logger& logger_;
  Logger& debug_;
  common::Writer& output_;
};

// The child's process handle for the stopper, which is made before the
// child: until the child runs there is nothing to signal.
class LaunchedChild final : public Signalable {
 public:
  void launch(common::Child& child) noexcept { child_ = &child; }
  common::Status sendSignal(int signal) override {
    if (child_ == nullptr) return common::Error::processDone();
    return ChildProcess(*child_).sendSignal(signal);
  }

 private:
  common::Child* child_ = nullptr;
};

// The run's own part of the event loop once the child runs: on SIGCHLD it
// reaps the child if it has ended (with the orphans handed to a first
// process of a PID namespace), then lets the output drain, then closes
// `stopped`, after which the stopper's report is final.
class ChildEnd final : public common::EventLoop::Task {
 public:
  ChildEnd(SignalTask& signals, common::Event& stopped, common::Adopted adopted)
      : signals_(signals), stopped_(stopped), adopted_(adopted) {}

  void launch(common::Child& child, ForwarderThreads& forwarders) noexcept {
    child_ = &child;
    forwarders_ = &forwarders;
  }

  void step(common::Clock::time_point) noexcept override {
    if (child_ == nullptr || stopped_.closed()) return;
    if (!waitResult_) {
      // The first look needs no signal: the child may have ended before the
      // loop began.
      const bool signalled = signals_.takeChildSignal();
      if (looked_ && !signalled) return;
      looked_ = true;
      if (!common::childHasEnded(*child_, adopted_)) return;
      try {
        waitResult_ = child_->wait(adopted_);
      } catch (...) {
        waitResult_ = common::Status(common::currentExceptionError("wait: ", outOfMemoryError()));
      }
      forwarders_->drain();
    }
    if (forwarders_->drained()) stopped_.close();
  }

  // How the wait for the child ended, once it has been reaped.
  const std::optional<common::Status>& waitResult() const noexcept { return waitResult_; }

 private:
  SignalTask& signals_;
  common::Event& stopped_;
  const common::Adopted adopted_;
  common::Child* child_ = nullptr;
  ForwarderThreads* forwarders_ = nullptr;
  bool looked_ = false;
  std::optional<common::Status> waitResult_;
};

}  // namespace

const std::map<int, std::string_view>& errnoHints() {
  static const std::map<int, std::string_view> kHints{
      {ENOEXEC, "confirm the path is a valid executable or shell script with #! header"},
      {EACCES, "confirm the path is executable"},
  };
  return kHints;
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

// One run of the session, in named phases. Its members are what the run
// makes, in the order it makes them, so that leaving the run, on any
// return, undoes them in reverse: the forwarders end (the session's last
// queued lines written), the HTTP server is abandoned (once its watcher has
// refused every waiting ping), the metric registrations are undone, the
// signal subscription ends, and the loggers write directly again. Its
// phases before the child fail with an error and no child; from the
// child's start on the run contains its failures itself: it cancels, so
// that the stopper stops the child, and reports the failure once the child
// has been reaped.
class SessionRun {
 public:
  SessionRun(common::CancelContext& ctx, Logger& logger, Logger& debug, const Configuration& config,
             common::Env& env)
      : ctx_(ctx), logger_(logger), debug_(debug), config_(config), env_(env) {}

  common::Status prepareSignalsAndTasks();
  common::Status prepareEndpoints();
  common::Status prepareChildOutput(common::Writer& stdoutStream, common::Writer& stderrStream);
  // Prepares the child's start and hands it, with the PID record, to the
  // standard output thread, which waits for both. An error is a start that
  // failed before the child's creation.
  common::Status startChild(const std::string& program, const std::vector<std::string>& args,
                            int stdinFd, common::Launcher& launcher, common::Writer& pidout);
  // Runs the event loop until the start has ended. An error is the start's
  // failure, with the child (when its PID record could not be written) left
  // to its parent-death signal; a failure of the run itself is kept for
  // superviseChild.
  common::Status awaitChild();
  // Hands the started child to every task, whatever failed: the stopper
  // must be there to stop it.
  void announceChild();
  // Runs the event loop until the child has been reaped, its output has
  // drained and the stopper's report is final, and derives the result. A
  // failure of the run once the child runs cancels the session first, so
  // that the stopper stops the child with its grace time, and is the result.
  SessionResult superviseChild();

 private:

  common::CancelContext& ctx_;
  Logger& logger_;
  Logger& debug_;
  const Configuration& config_;
  common::Env& env_;

  // The loggers write into the queue while the run lasts, and the standard
  // error thread writes the lines out: no thread that serves ever waits
  // for standard error. Declared first, so that it outlasts every thread
  // that logs.
  std::unique_ptr<LogQueue> logLines_;
  std::optional<QueuedLoggers> queuedLoggers_;

  // From here on SIGINT and SIGTERM cancel the session instead of ending
  // it. Every thread started later inherits the blocked signals; the
  // launcher gives the child an empty mask.
  std::unique_ptr<SignalTask> signals_;
  std::unique_ptr<common::EventLoop> loop_;
  std::optional<common::Subscription<const common::Event>> cancelWakeUps_;
  // What the ping handlers share with the idle watcher (`pings`, the
  // hand-over) and with the usage sampler (the latest sample).
  PingQueue pings_;
  DefaultMetricsHolder metricsHolder_;
  // Made before the child so that none of them needs memory once it runs;
  // each acts only once the child is handed to it.
  common::Event stopped_;
  LaunchedChild childHandle_;
  std::optional<ChildEnd> childEnd_;
  std::optional<Stopper> stopper_;
  std::optional<ProcessMonitor> monitor_;

  // Shared, like the metrics in it: HTTP client threads may still scrape or
  // ping while the run returns.
  std::shared_ptr<prometheus::Registry> registry_;
  std::optional<SessionMetrics> sessionMetrics_;
  std::shared_ptr<prometheus::MetricsEndpoint> metricsEndpoint_;
  std::optional<MetricSetter<prometheus::Gauge>> lastPing_;
  std::optional<MetricAdder<prometheus::Counter>> pingCount_;
  std::optional<PingHandler> ping_;
  http::Router router_;
  std::optional<rlim_t> givenOpenFilesLimit_;
  // After everything the handlers use.
  std::unique_ptr<HttpTasks> httpTasks_;

  std::optional<common::Pipe> stdoutPipe_, stderrPipe_;
  // Where the child goes once it runs, made before it: a scrape that is
  // still reading its /proc files when the run returns keeps it.
  std::shared_ptr<std::unique_ptr<common::Child>> child_;
  std::unique_ptr<ForwarderThreads> forwarders_;
  // Memory or a library that failed the run once the child runs.
  std::optional<common::Error> runFailure_;
};

common::Status SessionRun::prepareSignalsAndTasks() {
  auto signals = SignalTask::subscribe(logger_, debug_, ctx_, env_);
  if (!signals) return std::move(signals).error();
  signals_ = std::move(signals).value();
  auto loop = common::EventLoop::create(common::Clock::system(), env_);
  if (!loop) return common::Error::wrap("Unable to start the session's event loop: ", std::move(loop).error());
  loop_ = std::move(loop).value();
  cancelWakeUps_.emplace(ctx_.done(), *loop_);
  childEnd_.emplace(*signals_, stopped_, common::adoptedChildren());
  stopper_.emplace(logger_, debug_, ctx_, childHandle_, config_.grace, stopped_, loop_->clock());
  monitor_.emplace(ctx_, logger_, debug_, config_.frequency, metricsHolder_, loop_->clock());
  // In this order on every turn: the signals, the child's end, its stopper.
  for (common::EventLoop::Task* task : std::initializer_list<common::EventLoop::Task*>{
           signals_.get(), &*childEnd_, &*stopper_, &*monitor_}) {
    if (auto added = loop_->add(*task); !added) {
      return common::Error::wrap("Unable to start the session's event loop: ", std::move(added).error());
    }
  }
  return {};
}

common::Status SessionRun::prepareEndpoints() {
  // Registration failures are logged and the run goes on.
  registry_ = std::make_shared<prometheus::Registry>();
  sessionMetrics_.emplace(registry_);
  sessionMetrics_->registerSessionMetrics(logger_, config_);
  // Creating the endpoint registers its own two metrics, which stay for the
  // rest of the process.
  metricsEndpoint_ = std::make_shared<prometheus::MetricsEndpoint>(registry_);
  lastPing_.emplace(sessionMetrics_->lastPingShared());
  pingCount_.emplace(sessionMetrics_->pingCountShared());
  ping_.emplace(PingHandler{logger_, debug_, ctx_, config_.idle, pings_, *lastPing_, *pingCount_,
                            metricsHolder_});
  router_.handle("/ping", pingRoute(*ping_));
  router_.handle("/metrics", metricsRoute(*metricsEndpoint_));

  // Idle clients must not starve the session of descriptors; the child
  // still gets the limit the session was given.
  givenOpenFilesLimit_ = common::raiseOpenFilesLimit();

  // Failing here leaves no child and nothing listening.
  auto listener = http::listenTcp(config_.address, env_);
  if (!listener) {
    return common::Error::wrap("Unable to listen to address " + config_.address + ": ",
                               std::move(listener).error());
  }
  auto httpTasks = HttpTasks::start(ctx_, logger_, debug_, std::move(*listener), router_, pings_,
                                    config_.idle, *loop_, env_);
  if (!httpTasks) return std::move(httpTasks).error();
  httpTasks_ = std::move(httpTasks).value();
  return {};
}

common::Status SessionRun::prepareChildOutput(common::Writer& stdoutStream,
                                              common::Writer& stderrStream) {
  // Close-on-exec: the child gets the write end as its stdout or stderr
  // through the launcher, and no other descriptor of the pair.
  auto stdoutPipe = env_.pipe(0);
  if (!stdoutPipe) return common::Error::wrap("Unable to create stdout pipe: ", stdoutPipe.error());
  stdoutPipe_ = std::move(stdoutPipe).value();
  auto stderrPipe = env_.pipe(0);
  if (!stderrPipe) return common::Error::wrap("Unable to create stderr pipe: ", stderrPipe.error());
  stderrPipe_ = std::move(stderrPipe).value();
  child_ = std::make_shared<std::unique_ptr<common::Child>>();

  // The session's lines share standard error with the child's, which the
  // standard error thread writes: it writes them both.
  auto logLines = LogQueue::create(stderrStream, env_);
  if (!logLines) {
    return common::Error::wrap("Unable to start the output forwarders: ", std::move(logLines).error());
  }
  logLines_ = std::move(logLines).value();
  queuedLoggers_.emplace(logger_, debug_, *logLines_, stderrStream);
  auto forwarders = ForwarderThreads::start(
      ctx_, logger_, debug_,
      ChildStreams{stdoutPipe_->read.get(), stderrPipe_->read.get(), stdoutStream, stderrStream},
      *logLines_, *loop_, env_);
  if (!forwarders) return std::move(forwarders).error();
  forwarders_ = std::move(forwarders).value();
  return {};
}

common::Status SessionRun::startChild(const std::string& program,
                                      const std::vector<std::string>& args, int stdinFd,
                                      common::Launcher& launcher, common::Writer& pidout) {
  // PATH lookup for a bare name, our environment and working directory, our
  // stdin as it is, parent-death SIGKILL.
  common::Command command;
  command.program = program;
  command.args = args;
  command.in = common::Stdio::descriptor(stdinFd);
  command.out = common::Stdio::descriptor(stdoutPipe_->write.get());
  command.err = common::Stdio::descriptor(stderrPipe_->write.get());
  command.openFilesSoftLimit = givenOpenFilesLimit_;
  // What takes memory is done here, so that the thread that waits for the
  // exec takes none (and with it no allocator state of its own).
  auto start = launcher.prepare(std::move(command));
  if (!start) return startFailure(std::move(start).error());
  forwarders_->startChild(std::move(start).value(), pidout,
                          {std::move(stdoutPipe_->write), std::move(stderrPipe_->write)});
  return {};
}

void SessionRun::announceChild() {
  common::Child& child = **child_;
  childHandle_.launch(child);
  childEnd_->launch(child, *forwarders_);
  stopper_->start();
  monitor_->start(child.pid());
  if (runFailure_) return;
  try {
    // The child's /proc figures at every scrape, for as long as its PID is
    // its own, then the started time.
    sessionMetrics_->registerChildMetrics(
        logger_, [child = std::shared_ptr<const common::Child>(child_, child_->get())]()
                     -> std::optional<pid_t> {
          if (child->reaped()) return std::nullopt;
          return child->pid();
        });
  } catch (...) {
    runFailure_ = common::currentExceptionError("Unable to run the session: ", outOfMemoryError());
  }
}

common::Status SessionRun::awaitChild() {
  // The start may wait for as long as someone outside decides (an exec held
  // up by a lease or a hung file system, a caller that leaves descriptor 3
  // full); the loop serves meanwhile: signals are logged and cancel, pings
  // are answered, the idle limit cancels. The stopper acts only once it has
  // the child.
  loop_->runUntil([this] { return forwarders_->startEnded(); });
  ChildStart& start = forwarders_->childStart();
  if (start.refused) return startFailure(std::move(*start.refused));
  if (start.failure) return std::move(*start.failure);
  *child_ = std::move(start.child);
  runFailure_ = std::move(start.runFailure);
  return {};
}

SessionResult SessionRun::superviseChild() {
  if (runFailure_) ctx_.cancel();
  // The report is taken only once the child has been reaped and its output
  // drained (`stopped`); the stopper makes it final in that turn at the
  // latest.
  loop_->runUntil([this] { return stopped_.closed() && stopper_->report().has_value(); });
  SessionResult result;
  if (runFailure_) {
    result = SessionResult{-1, *runFailure_};
  } else {
    try {
      result = exitCodeFromError(*childEnd_->waitResult());
    } catch (...) {
      result = SessionResult{-1, common::currentExceptionError(
                                     "Unable to determine command exit status: ", outOfMemoryError())};
    }
  }
  // Only now, with the child reaped and its output drained, is the
  // stopper's report final. When it sent nothing the child's own end
  // decides; when it stopped the child, that is a normal end of the session,
  // unless a failure of the session was the reason.
  const int sent = *stopper_->report();
  if (sent != 0) {
    logger_.printf("Terminated subprocess with signal: {}", common::signalDescription(sent));
    if (!runFailure_) result = SessionResult{0, std::nullopt};
  }
  // The end of the session: the tasks still on the loop (the idle watcher,
  // the HTTP shutdown) see the cancellation once more before the run
  // returns, as they would on threads of their own.
  ctx_.cancel();
  loop_->turn(common::Clock::duration::zero());
  return result;
}

// The run itself; runTavoSession adds the boundary for a failure before the
// child starts.
SessionResult runSession(common::CancelContext& ctx, Logger& logger, Logger& debug,
                         const Configuration& config, const std::string& program,
                         const std::vector<std::string>& args, int stdinFd,
                         common::Writer& stdoutStream, common::Writer& stderrStream,
                         common::Writer& pidout, common::Launcher& launcher, common::Env& env) {
  // Until the child runs, a failure only has to cancel.
  auto fail = [&ctx](common::Error error) {
    ctx.cancel();
    return SessionResult{-1, std::move(error)};
  };
  SessionRun run(ctx, logger, debug, config, env);
  if (auto prepared = run.prepareSignalsAndTasks(); !prepared) return fail(std::move(prepared).error());
  if (auto prepared = run.prepareEndpoints(); !prepared) return fail(std::move(prepared).error());
  if (auto prepared = run.prepareChildOutput(stdoutStream, stderrStream); !prepared) {
    return fail(std::move(prepared).error());
  }
  if (auto started = run.startChild(program, args, stdinFd, launcher, pidout); !started) {
    return fail(std::move(started).error());
  }
  if (auto started = run.awaitChild(); !started) return fail(std::move(started).error());
  run.announceChild();
  return run.superviseChild();
}

}  // namespace

SessionResult runTavoSession(Logger& logger, Logger& debug, const Configuration& config,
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
