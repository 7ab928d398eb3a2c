#include "tavo-session/session.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <thread>
#include <utility>

#include "common/child.h"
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
                             common::Writer& stderrStream, common::Writer& pidout) {
  // 1. The session's cancellation; every failure below cancels before it returns.
  common::CancelContext ctx;
  auto fail = [&ctx](common::Error error) {
    ctx.cancel();
    return SessionResult{-1, std::move(error)};
  };

  // 2, 3. From here on SIGINT and SIGTERM cancel the session instead of
  // ending it. Every thread started below inherits the blocked signals; the
  // launcher gives the child an empty mask. Declared first so that, on every
  // return, the subscription ends after everything below has been undone.
  auto signalTask = SignalTask::start(logger, debug, ctx);
  if (!signalTask) {
    return fail(common::Error::wrap("Unable to subscribe to signals: ", std::move(signalTask).error()));
  }

  // 4. `pings`, the hand-over from the ping handlers to the idle watcher,
  // and the holder of the child's latest usage sample.
  PingQueue pings;
  defaultMetricsHolder metricsHolder;

  // 4. The session's own metrics registry. Shared, like the metrics in it:
  // HTTP client threads may still scrape or ping while the run returns.
  auto registry = std::make_shared<prometheus::Registry>();
  // 5. Registration failures are logged and the run goes on. Leaving this
  // scope, on any return, undoes the registrations in reverse order.
  SessionMetrics sessionMetrics(registry);
  sessionMetrics.registerSessionMetrics(logger, config);

  // 6. The /metrics endpoint; creating it registers its own two metrics,
  // which stay for the rest of the process.
  auto metricsEndpoint = std::make_shared<prometheus::MetricsEndpoint>(registry);

  // 6. The request router: "/ping" and "/metrics", each for every method.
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

  // 7. The listener. Failing here leaves no child and nothing listening.
  auto listener = http::listenTCP(config.Address);
  if (!listener) {
    return fail(common::Error::wrap("Unable to listen to address " + config.Address + ": ",
                                    std::move(listener).error()));
  }

  // 8. The HTTP server and the idle watcher. Declared after everything their
  // handlers use: leaving this scope stops them and waits until no handler
  // runs before any of that is destroyed.
  HttpTasks httpTasks(ctx, logger, debug, std::move(*listener), router, pings, config.Idle);

  // 9. The child's output pipes.
  auto stdoutPipe = makePipe();
  if (!stdoutPipe) return fail(common::Error::wrap("Unable to create stdout pipe: ", stdoutPipe.error()));
  auto stderrPipe = makePipe();
  if (!stderrPipe) return fail(common::Error::wrap("Unable to create stderr pipe: ", stderrPipe.error()));

  // 10. Start the child: PATH lookup for a bare name, our environment and
  // working directory, our stdin as it is, parent-death SIGKILL.
  common::Command command;
  command.program = program;
  command.args = args;
  command.in = common::Stdio::descriptor(stdinFd);
  command.out = common::Stdio::descriptor(stdoutPipe->write.get());
  command.err = common::Stdio::descriptor(stderrPipe->write.get());
  command.openFilesSoftLimit = givenOpenFilesLimit;
  auto started = common::start(std::move(command));
  if (!started) return fail(startFailure(std::move(started).error()));
  std::unique_ptr<common::Child> child = std::move(started).value();

  // 11. Only the child (and whoever inherits from it) keeps the write ends,
  // so end of input comes when they have all closed them.
  stdoutPipe->write.reset();
  stderrPipe->write.reset();

  // 12.
  const SessionPidInfo pids{static_cast<std::int64_t>(::getpid()),
                            static_cast<std::int64_t>(child->pid())};
  debug.Printf("Started session process: {}", pids);

  // 13. The PID record goes out before any of the child's output is forwarded.
  const auto record = pidRecord(pids.ChildPid);
  if (auto written = pidout.write({record.data(), record.size()}); !written) {
    return fail(common::Error("Unable to write the child PID to caller: " + written.error().message()));
  }

  // 14, 15. One thread per stream reads, stamps and writes; see forwardOutput.
  OutputStopper outputStopper;
  const common::UniqueFd stdoutInput = std::move(stdoutPipe->read);
  const common::UniqueFd stderrInput = std::move(stderrPipe->read);
  std::jthread stdoutForwarder([&] {
    forwardOutput(logger, debug, "output", stdoutInput.get(), stdoutStream, outputStopper);
  });
  std::jthread stderrForwarder([&] {
    forwardOutput(logger, debug, "error", stderrInput.get(), stderrStream, outputStopper);
  });

  // 16. The usage sampler; it ends once ctx is done.
  std::jthread monitor([&, pid = child->pid()] {
    processMonitor(ctx, logger, debug, config.Frequency, metricsHolder, pid);
  });

  // 17. The child's /proc figures at every scrape, then the started time.
  sessionMetrics.registerChildMetrics(logger, [pid = child->pid()] { return pid; });

  // 18. The stopper turns a cancellation into signals to the child. The
  // handle signals through the child's pidfd and refuses once it is reaped.
  common::Event stopped;
  common::Channel<int> sentSignal(0);
  childProcess childHandle(*child);
  stopper childStopper(logger, debug, ctx, childHandle, config.Grace, stopped, sentSignal);
  std::jthread stopperTask([&] { childStopper.run(); });

  // 19. Wait for the child to end and be reaped. As the first process of a
  // container the session also reaps the orphans handed to it meanwhile.
  const common::Status waitResult = child->wait(common::adoptedChildren());

  // 20. Drain: each forwarder ends at end of input, or one second after the
  // stop if something (a background grandchild) still holds its pipe.
  outputStopper.close();
  stdoutForwarder.join();
  stderrForwarder.join();

  // 21.
  SessionResult result = exitCodeFromError(waitResult);

  // 22. Only now, with the child reaped and its output drained, is the
  // stopper's report final.
  stopped.close();
  const int sent = sentSignal.receive().value_or(0);

  // 23. The stopper sent nothing: the child's own end decides.
  if (sent == 0) {
    ctx.cancel();
    return result;
  }

  // 24. We stopped the child; that is a normal end of the session.
  logger.Printf("Terminated subprocess with signal: {}", common::signalDescription(sent));
  ctx.cancel();
  return SessionResult{0, std::nullopt};
}

}  // namespace tavo_session
