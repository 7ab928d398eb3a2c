#include "tavo-session/session.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <thread>
#include <utility>

#include "common/child.h"
#include "common/launcher.h"
#include "common/exit_status.h"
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

namespace tavo_session {
namespace {

struct Pipe {
  common::UniqueFd read;
  common::UniqueFd write;
};

// Both ends close-on-exec: the child gets the write end as its stdout or
// stderr through the launcher, and no other descriptor of the pair.
common::Result<Pipe> makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return common::Error::fromErrno(errno, "pipe");
  return Pipe{common::UniqueFd(ends[0]), common::UniqueFd(ends[1])};
}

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

// The threads that work on the child, and the close-only signals they wait
// on. Created as soon as the child runs; destroying it, on any return, ends
// them in the one order that cannot block:
//   1. close `outputStopper` and `stopped`: the forwarders give up within
//      outputDrainTime, and a stopper that has not yet signalled never will
//      (an early return leaves the child to its parent-death signal);
//   2. cancel `ctx`, which ends the usage sampler;
//   3. close `sentSignal`, refusing a report that nobody will take;
//   4. join the forwarders, the stopper and the sampler.
// A normal end runs drainOutput and takeStopperReport first, in that order,
// while `ctx` is still live, so the stopper never signals a reaped child.
// Declare it after the child and everything its threads use.
struct ChildTasks {
  explicit ChildTasks(common::CancelContext& session) : ctx(session) {}
  ChildTasks(const ChildTasks&) = delete;
  ChildTasks& operator=(const ChildTasks&) = delete;

  ~ChildTasks() {
    outputStopper.close();
    stopped.close();
    ctx.cancel();
    sentSignal.close();
    for (std::jthread* task : {&stdoutForwarder, &stderrForwarder, &stopperTask, &monitor}) {
      if (task->joinable()) task->join();
    }
  }

  // After the child has been reaped: each forwarder ends at end of input, or
  // outputDrainTime after this if something (a background grandchild) still
  // holds its pipe.
  void drainOutput() {
    outputStopper.close();
    if (stdoutForwarder.joinable()) stdoutForwarder.join();
    if (stderrForwarder.joinable()) stderrForwarder.join();
  }

  // After drainOutput: tells the stopper that the child has ended and takes
  // the signal it sent last, 0 for none.
  int takeStopperReport() {
    stopped.close();
    return sentSignal.receive().value_or(0);
  }

  common::CancelContext& ctx;
  OutputStopper outputStopper;
  common::Event stopped;
  common::Channel<int> sentSignal{0};
  std::jthread stdoutForwarder, stderrForwarder, monitor, stopperTask;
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

SessionResult runTAVOSession(Logger& logger, Logger& debug, const configuration& config,
                             const std::string& program, const std::vector<std::string>& args,
                             int stdinFd, common::Writer& stdoutStream,
                             common::Writer& stderrStream, common::Writer& pidout,
                             common::Launcher& launcher) {
  // The session's cancellation. Until the child runs, a failure only has to
  // cancel it; from then on ChildTasks undoes everything on every return.
  common::CancelContext ctx;
  auto fail = [&ctx](common::Error error) {
    ctx.cancel();
    return SessionResult{-1, std::move(error)};
  };

  // From here on SIGINT and SIGTERM cancel the session instead of ending
  // it. Every thread started below inherits the blocked signals; the
  // launcher gives the child an empty mask. Declared first so that, on every
  // return, the subscription ends after everything below has been undone.
  auto signalTask = SignalTask::start(logger, debug, ctx);
  if (!signalTask) {
    return fail(common::Error::wrap("Unable to subscribe to signals: ", std::move(signalTask).error()));
  }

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
  auto listener = http::listenTCP(config.Address);
  if (!listener) {
    return fail(common::Error::wrap("Unable to listen to address " + config.Address + ": ",
                                    std::move(listener).error()));
  }

  // Declared after everything the handlers use: leaving this scope stops the
  // server and the idle watcher and waits until no handler runs before any
  // of that is destroyed.
  HttpTasks httpTasks(ctx, logger, debug, std::move(*listener), router, pings, config.Idle);

  auto stdoutPipe = makePipe();
  if (!stdoutPipe) return fail(common::Error::wrap("Unable to create stdout pipe: ", stdoutPipe.error()));
  auto stderrPipe = makePipe();
  if (!stderrPipe) return fail(common::Error::wrap("Unable to create stderr pipe: ", stderrPipe.error()));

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
  std::unique_ptr<common::Child> child = std::move(started).value();

  // Only the child (and whoever inherits from it) keeps the write ends, so
  // end of input comes when they have all closed them.
  stdoutPipe->write.reset();
  stderrPipe->write.reset();
  const common::UniqueFd stdoutInput = std::move(stdoutPipe->read);
  const common::UniqueFd stderrInput = std::move(stderrPipe->read);
  childProcess childHandle(*child);
  ChildTasks tasks(ctx);

  const SessionPidInfo pids{static_cast<std::int64_t>(::getpid()),
                            static_cast<std::int64_t>(child->pid())};
  debug.Printf("Started session process: {}", pids);

  // The PID record goes out before any of the child's output is forwarded.
  const auto record = pidRecord(pids.ChildPid);
  if (auto written = pidout.write({record.data(), record.size()}); !written) {
    return fail(common::Error("Unable to write the child PID to caller: " + written.error().message()));
  }

  tasks.stdoutForwarder = std::jthread([&] {
    forwardOutput(logger, debug, "output", stdoutInput.get(), stdoutStream, tasks.outputStopper);
  });
  tasks.stderrForwarder = std::jthread([&] {
    forwardOutput(logger, debug, "error", stderrInput.get(), stderrStream, tasks.outputStopper);
  });
  tasks.monitor = std::jthread([&, pid = child->pid()] {
    processMonitor(ctx, logger, debug, config.Frequency, metricsHolder, pid);
  });
  // The child's /proc figures at every scrape, then the started time.
  sessionMetrics.registerChildMetrics(logger, [pid = child->pid()] { return pid; });
  tasks.stopperTask = std::jthread(
      [childStopper = stopper(logger, debug, ctx, childHandle, config.Grace, tasks.stopped,
                              tasks.sentSignal)]() mutable { childStopper.run(); });

  // As the first process of a container the session also reaps the orphans
  // handed to it meanwhile.
  const common::Status waitResult = child->wait(common::adoptedChildren());
  tasks.drainOutput();
  SessionResult result = exitCodeFromError(waitResult);

  // Only now, with the child reaped and its output drained, is the
  // stopper's report final. When it sent nothing the child's own end
  // decides; when it stopped the child, that is a normal end of the session.
  const int sent = tasks.takeStopperReport();
  if (sent == 0) return result;
  logger.Printf("Terminated subprocess with signal: {}", common::signalDescription(sent));
  return SessionResult{0, std::nullopt};
}

}  // namespace tavo_session
