#include "tavo-session/session.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/eventfd.h>

#include <array>
#include <initializer_list>
#include <memory>
#include <optional>
#include <thread>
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

// What the output forwarders are given.
struct ChildStreams {
  int stdoutInput;  // the read ends of the child's pipes
  int stderrInput;
  common::Writer& stdoutStream;
  common::Writer& stderrStream;
};

// The two threads that forward the child's output, one per stream, with the
// buffers they work in and the close-only signals between them and the run.
// Each stream keeps a thread of its own: a write to a slow or stuck output
// holds up that stream only, never the other one or the event loop that
// stops the child and answers pings.
//
// They are started before the child, so that a limit that refuses one
// fails the start with no child, and wait until `launch`. Destroying this
// ends them in the one order that cannot block (but for a write that
// blocks): the stop signal, so they give up within outputDrainTime; the
// release of threads that still wait for a child; the joins.
class OutputForwarders {
 public:
  // Error: "Unable to start the output forwarders: ..."; the threads already
  // started have ended by then. The loop is told when each forwarder ends.
  static common::Result<std::unique_ptr<OutputForwarders>> start(
      common::CancelContext& ctx, Logger& logger, Logger& debug, const ChildStreams& streams,
      common::EventLoop& loop, common::Env& env) {
    const std::string failed = "Unable to start the output forwarders: ";
    auto event = env.eventFd(0, EFD_NONBLOCK);
    if (!event) return common::Error::wrap(failed, std::move(event).error());
    std::unique_ptr<OutputForwarders> forwarders(
        new OutputForwarders(ctx, std::move(event).value(), loop));
    OutputForwarders& self = *forwarders;
    auto forwarder = [&](const char* streamName, int input, common::Writer& output,
                         ForwardingBuffers& buffers, common::Event& done) {
      return env.startThread([&self, &logger, &debug, streamName, input, &output, &buffers, &done] {
        const struct ClosesDone {
          common::Event& done;
          ~ClosesDone() { done.close(); }
        } closesDone{done};
        self.launched_.wait();
        if (!self.childRuns_) return;
        // Losing a stream's output is a failure of the session.
        runTask(logger, self.ctx_, "The output forwarder", [&] {
          forwardOutput(logger, debug, streamName, input, output, self.outputStopper_, buffers);
        });
      });
    };
    auto stdoutThread = forwarder("output", streams.stdoutInput, streams.stdoutStream,
                                  self.stdoutBuffers_, self.stdoutDone_);
    if (!stdoutThread) return common::Error::wrap(failed, std::move(stdoutThread).error());
    self.stdoutThread_ = std::move(stdoutThread).value();
    auto stderrThread = forwarder("error", streams.stderrInput, streams.stderrStream,
                                  self.stderrBuffers_, self.stderrDone_);
    if (!stderrThread) return common::Error::wrap(failed, std::move(stderrThread).error());
    self.stderrThread_ = std::move(stderrThread).value();
    return forwarders;
  }

  OutputForwarders(const OutputForwarders&) = delete;
  OutputForwarders& operator=(const OutputForwarders&) = delete;

  ~OutputForwarders() {
    outputStopper_.close();
    launched_.close();
    for (std::jthread* thread : {&stdoutThread_, &stderrThread_}) {
      if (thread->joinable()) thread->join();
    }
  }

  // The child runs and its PID record is out: forwarding begins.
  void launch() noexcept {
    if (launched_.closed()) return;
    childRuns_ = true;
    launched_.close();
  }

  // After the child has been reaped: each forwarder ends at end of input, or
  // outputDrainTime from now if something (a background grandchild) still
  // holds its pipe.
  void drain() noexcept { outputStopper_.close(); }

  // Whether both have ended.
  bool drained() const { return stdoutDone_.closed() && stderrDone_.closed(); }

 private:
  OutputForwarders(common::CancelContext& ctx, common::UniqueFd outputEvent, common::EventLoop& loop)
      : ctx_(ctx), outputStopper_(std::move(outputEvent)), stdoutEnd_(stdoutDone_, loop),
        stderrEnd_(stderrDone_, loop) {}

  common::CancelContext& ctx_;
  OutputStopper outputStopper_;
  // Made here, before the child starts: forwarding then needs no memory.
  ForwardingBuffers stdoutBuffers_, stderrBuffers_;
  common::Event launched_;
  bool childRuns_ = false;  // written before `launched_` is closed
  common::Event stdoutDone_, stderrDone_;
  common::Subscription<const common::Event> stdoutEnd_, stderrEnd_;
  std::jthread stdoutThread_, stderrThread_;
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

  void launch(common::Child& child, OutputForwarders& forwarders) noexcept {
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
  OutputForwarders* forwarders_ = nullptr;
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
// return, undoes them in reverse: the forwarders end, the HTTP server is
// abandoned (once its watcher has refused every waiting ping), the metric
// registrations are undone, and the signal subscription ends last. Its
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
  common::Status startChild(const std::string& program, const std::vector<std::string>& args,
                            int stdinFd, common::Launcher& launcher);
  // Writes the PID record, then hands the child to every task. An error is
  // the PID record's, and leaves the child to its parent-death signal; a
  // failure of the run itself is kept for superviseChild.
  common::Status announceChild(common::Writer& pidout);
  // Runs the event loop until the child has been reaped, its output has
  // drained and the stopper's report is final, and derives the result. A
  // failure of the run cancels the session first, so that the stopper stops
  // the child with its grace time, and is the result.
  SessionResult superviseChild();

 private:
  common::CancelContext& ctx_;
  Logger& logger_;
  Logger& debug_;
  const Configuration& config_;
  common::Env& env_;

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
  std::unique_ptr<common::Child> child_;
  std::unique_ptr<OutputForwarders> forwarders_;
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
  auto forwarders = OutputForwarders::start(
      ctx_, logger_, debug_,
      ChildStreams{stdoutPipe_->read.get(), stderrPipe_->read.get(), stdoutStream, stderrStream},
      *loop_, env_);
  if (!forwarders) return std::move(forwarders).error();
  forwarders_ = std::move(forwarders).value();
  return {};
}

common::Status SessionRun::startChild(const std::string& program,
                                      const std::vector<std::string>& args, int stdinFd,
                                      common::Launcher& launcher) {
  // PATH lookup for a bare name, our environment and working directory, our
  // stdin as it is, parent-death SIGKILL.
  common::Command command;
  command.program = program;
  command.args = args;
  command.in = common::Stdio::descriptor(stdinFd);
  command.out = common::Stdio::descriptor(stdoutPipe_->write.get());
  command.err = common::Stdio::descriptor(stderrPipe_->write.get());
  command.openFilesSoftLimit = givenOpenFilesLimit_;
  auto started = launcher.start(std::move(command));
  if (!started) return startFailure(std::move(started).error());
  child_ = std::move(started).value();
  // From here on a failure has a child to stop with its grace time: memory
  // that runs out is an exception again, for the boundaries below.
  common::throwOnOutOfMemory();
  // Only the child (and whoever inherits from it) keeps the write ends, so
  // end of input comes when they have all closed them.
  stdoutPipe_->write.reset();
  stderrPipe_->write.reset();
  return {};
}

common::Status SessionRun::announceChild(common::Writer& pidout) {
  try {
    const SessionPidInfo pids{static_cast<std::int64_t>(::getpid()),
                              static_cast<std::int64_t>(child_->pid())};
    debug_.printf("Started session process: {}", pids);
    // The PID record goes out before any of the child's output is forwarded.
    const auto record = pidRecord(pids.childPid);
    if (auto written = pidout.write({record.data(), record.size()}); !written) {
      // Our caller cannot know the child: it is not waited for, and ends
      // with us by its parent-death signal.
      return common::Error("Unable to write the child PID to caller: " + written.error().message());
    }
  } catch (...) {
    runFailure_ = common::currentExceptionError("Unable to run the session: ", outOfMemoryError());
  }
  // Every task gets the child, whatever failed: the stopper must be there
  // to stop it.
  childHandle_.launch(*child_);
  childEnd_->launch(*child_, *forwarders_);
  forwarders_->launch();
  stopper_->start();
  monitor_->start(child_->pid());
  if (runFailure_) return {};
  try {
    // The child's /proc figures at every scrape, then the started time.
    sessionMetrics_->registerChildMetrics(logger_, [pid = child_->pid()] { return pid; });
  } catch (...) {
    runFailure_ = common::currentExceptionError("Unable to run the session: ", outOfMemoryError());
  }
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
  if (auto started = run.startChild(program, args, stdinFd, launcher); !started) {
    return fail(std::move(started).error());
  }
  if (auto announced = run.announceChild(pidout); !announced) return fail(std::move(announced).error());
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
