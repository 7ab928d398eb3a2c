#include "tavo-session/run_main.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "common/error.h"
#include "common/lexical_path.h"
#include "common/options.h"
#include "common/unique_fd.h"
#include "tavo-session/tee_writer.h"

namespace tavo_session {
namespace {

constexpr int pidDescriptor = 3;

// Whole seconds from the command line, saturated instead of overflowing for
// values that nanoseconds cannot hold.
std::chrono::nanoseconds secondsOption(std::int64_t seconds) {
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (seconds > limit) return std::chrono::nanoseconds::max();
  if (seconds < -limit) return std::chrono::nanoseconds::min();
  return std::chrono::seconds(seconds);
}

// An output file: created or truncated, close-on-exec so the child never
// holds it.
struct OutputFile {
  common::UniqueFd fd;
  std::optional<common::FdWriter> writer;
};

common::Result<OutputFile> openOutputFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return common::Error::fromErrno(errno, "open " + path);
  OutputFile file;
  file.fd.reset(fd);
  file.writer.emplace(fd, path);
  return file;
}

// Closes the file and reports a failing close (data that did not reach it).
common::Status closeOutputFile(OutputFile& file, const std::string& path) {
  if (::close(file.fd.release()) != 0) return common::Error::fromErrno(errno, "close " + path);
  return {};
}

// With -p the PID record goes to descriptor 3 as the caller passed it. When
// the caller passed none, descriptor 3 is free and the next open or pipe
// would take it, and the record would land in job.stdout or a pipe. A
// read-only /dev/null on 3 keeps the number taken and still makes the write
// fail with EBADF, as it would on a closed descriptor.
void holdFreePidDescriptor() {
  if (::fcntl(pidDescriptor, F_GETFD) != -1 || errno != EBADF) return;
  const int placeholder = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (placeholder < 0 || placeholder == pidDescriptor) return;
  ::dup3(placeholder, pidDescriptor, O_CLOEXEC);
  ::close(placeholder);
}

}  // namespace

std::string outputFilePath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  return common::lexical_path::join({directory, name});
}

namespace {

int runMainSteps(Logger& logger, Logger& debug, const std::string& program,
                 const std::vector<std::string>& programArgs, int stdinFd,
                 common::Writer& stdoutStream, common::Writer& stderrStream,
                 const sessionRunnerFunc& sessionRunner, bool& pidStreamOpen,
                 std::optional<OutputFile>& jobStdout, std::optional<OutputFile>& jobStderr,
                 std::optional<TeeWriter>& stdoutTee, std::optional<TeeWriter>& stderrTee,
                 std::string& jobStdoutPath, std::string& jobStderrPath) {
  // 1. Options, in their order of registration.
  std::string address, outputDirectory, startTime;
  std::int64_t idleSeconds = 0, graceSeconds = 0, frequencySeconds = 0;
  bool verbose = false, writePid = false;
  breadcrumbFlags breadcrumbs;
  common::OptionParser parser(
      stderrStream, "Usage: " + program +
                        " <options> <program> <program-args>\n\nOstrel Brevit process session.\n\n"
                        "Options:\n");
  parser.addString("a", &address, "127.0.0.1:9999", "The HTTP listen address.");
  parser.addString("d", &outputDirectory, "", "The directory to write stdout/stderr output files.");
  parser.addInt("i", &idleSeconds, 0,
                "Maximum time between observed pings before self-destruction. Zero disables "
                "idle-check.");
  parser.addInt("g", &graceSeconds, 0,
                "Time between sending SIGINT and SIGKILL to the child process. Zero skips SIGINT.");
  parser.addInt("f", &frequencySeconds, 1, "Specifies how often process usage is measured.");
  parser.addBool("v", &verbose, false, "Verbose output.");
  parser.addBool("p", &writePid, false,
                 "Whether the session should write the session and child PIDs to fd/3");
  parser.addValue(
      "b", [&breadcrumbs](const std::string& value) { return breadcrumbs.Set(value); },
      "Breadcrumb data as key:value. Logged before child process is launched.");
  parser.addString("t", &startTime, "", "The time that the job was originally started.");

  // 2.
  switch (parser.parse(programArgs)) {
    case common::OptionParser::Outcome::help: return 0;
    case common::OptionParser::Outcome::failed: return 1;
    case common::OptionParser::Outcome::parsed: break;
  }

  // 3, 4. In this order: a bad -f is reported even without a program.
  if (frequencySeconds < 1) {
    logger.Printf("Error: The measurement frequency must be greater than zero.");
    return 1;
  }
  const auto& remaining = parser.remaining();
  if (remaining.empty()) {
    logger.Printf("Error: Insufficient arguments. Try '{} --help' for more information.", program);
    return 1;
  }

  // 5. An explicitly empty -d still asks for the files (in the working directory).
  const bool createOutput = parser.wasGiven("d");

  // 6, 7.
  configuration config;
  if (!startTime.empty()) {
    auto parsed = parseStartTime(startTime);
    if (!parsed) {
      logger.Printf("Error: Unable to parse the start-time argument: {}", parsed.error().message());
      return 1;
    }
    config.StartTime = parsed.value();
  }
  config.Address = address;
  config.Idle = secondsOption(idleSeconds);
  config.Grace = secondsOption(graceSeconds);
  config.Frequency = secondsOption(frequencySeconds);
  config.Verbose = verbose;
  config.Breadcrumbs = std::move(breadcrumbs);

  // 8. The PID stream; from here on runMain cleans up on every return.
  common::DiscardWriter discardPid;
  std::optional<common::FdWriter> pidPipe;
  if (writePid) {
    holdFreePidDescriptor();
    pidStreamOpen = true;
    pidPipe.emplace(pidDescriptor, "fd/3 pipe");
  }
  common::Writer& pidout = writePid ? static_cast<common::Writer&>(*pidPipe) : discardPid;

  jobStdoutPath = outputFilePath(outputDirectory, "job.stdout");
  jobStderrPath = outputFilePath(outputDirectory, "job.stderr");

  // 9. The output files; the directory is never created.
  if (createOutput) {
    auto opened = openOutputFile(jobStdoutPath);
    if (!opened) {
      logger.Printf("Error: Unable to create stdout file: {}", opened.error().message());
      return -1;
    }
    jobStdout = std::move(opened).value();
    opened = openOutputFile(jobStderrPath);
    if (!opened) {
      logger.Printf("Error: Unable to create stderr file: {}", opened.error().message());
      return -1;
    }
    jobStderr = std::move(opened).value();
  }

  // 10. The tees: the session's own stream first, then the file.
  common::Writer* stdoutOut = &stdoutStream;
  common::Writer* stderrOut = &stderrStream;
  if (createOutput) {
    stdoutOut = &stdoutTee.emplace(stdoutStream, *jobStdout->writer);
    stderrOut = &stderrTee.emplace(stderrStream, *jobStderr->writer);
  }

  // 11. From here on every log line also lands in job.stderr.
  logger.SetOutput(*stderrOut);
  debug.SetOutput(*stderrOut);
  debug.SetEnabled(config.Verbose);

  // 12.
  for (const breadcrumb& crumb : config.Breadcrumbs) {
    logger.Printf("{}: {}", crumb.prettyKey, crumb.value);
  }

  // 13-15.
  const std::vector<std::string> childArgs(remaining.begin() + 1, remaining.end());
  SessionResult result = sessionRunner(logger, debug, config, remaining.front(), childArgs,
                                       stdinFd, *stdoutOut, *stderrOut, pidout);
  if (result.error) logger.Printf("Error: {}", result.error->message());
  debug.Printf("Exit code: {}", result.code);
  return result.code;
}

}  // namespace

int runMain(Logger& logger, Logger& debug, const std::string& program,
            const std::vector<std::string>& programArgs, int stdinFd,
            common::Writer& stdoutStream, common::Writer& stderrStream,
            const sessionRunnerFunc& sessionRunner) {
  // What the clean-up undoes, declared before anything that can fail.
  bool pidStreamOpen = false;
  std::optional<OutputFile> jobStdout, jobStderr;
  std::optional<TeeWriter> stdoutTee, stderrTee;
  std::string jobStdoutPath, jobStderrPath;

  // Clean-up on every return, whatever the code (before the PID stream is
  // set up there is nothing to undo). Never throws: describing a failed
  // close takes memory that may be missing, and then only that line is lost.
  auto cleanUp = [&]() noexcept {
    logger.SetOutput(stderrStream);
    debug.SetOutput(stderrStream);
    try {
      if (jobStderr) {
        if (auto closed = closeOutputFile(*jobStderr, jobStderrPath); !closed) {
          logger.Printf("Error: Unable to close stderr file: {}", closed.error().message());
        }
      }
    } catch (...) {
    }
    try {
      if (jobStdout) {
        if (auto closed = closeOutputFile(*jobStdout, jobStdoutPath); !closed) {
          logger.Printf("Error: Unable to close stdout file: {}", closed.error().message());
        }
      }
    } catch (...) {
    }
    if (pidStreamOpen) ::close(pidDescriptor);
  };

  // The last resort of the program's own steps: the session run contains
  // its failures (it stops its child first), so what gets here happened
  // around it, with no child, such as memory that ran out while the options
  // were read. It is reported like any failed run, in job.stderr too when
  // the files are open.
  int code;
  try {
    code = runMainSteps(logger, debug, program, programArgs, stdinFd, stdoutStream, stderrStream,
                        sessionRunner, pidStreamOpen, jobStdout, jobStderr, stdoutTee, stderrTee,
                        jobStdoutPath, jobStderrPath);
  } catch (...) {
    logger.Printf("Error: Unable to run the session: {}", common::currentExceptionText());
    code = -1;
  }
  cleanUp();
  return code;
}

}  // namespace tavo_session
