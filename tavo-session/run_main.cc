#include "tavo-session/run_main.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include "common/error.h"
#include "common/lexical_path.h"
#include "common/unique_fd.h"
#include "tavo-session/session_flags.h"
#include "tavo-session/tee_writer.h"

namespace tavo_session {
namespace {

constexpr int kPidDescriptor = 3;

// An output file: created or truncated, close-on-exec so the child never
// holds it.
struct OutputFile {
  std::string path;
  common::UniqueFd fd;
  std::optional<common::FdWriter> writer;
};

common::Result<OutputFile> openOutputFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return common::Error::fromErrno(errno, "open " + path);
  OutputFile file;
  file.path = path;
  file.fd.reset(fd);
  file.writer.emplace(fd, path);
  return file;
}

// Closes the file and reports a failing close (data that did not reach it).
common::Status closeOutputFile(OutputFile& file) {
  if (::close(file.fd.release()) != 0) return common::Error::fromErrno(errno, "close " + file.path);
  return {};
}

// With -p the PID record goes to descriptor 3 as the caller passed it. When
// the caller passed none, descriptor 3 is free and the next open or pipe
// would take it, and the record would land in job.stdout or a pipe. A
// read-only /dev/null on 3 keeps the number taken and still makes the write
// fail with EBADF, as it would on a closed descriptor.
void holdFreePidDescriptor() {
  if (::fcntl(kPidDescriptor, F_GETFD) != -1 || errno != EBADF) return;
  const int placeholder = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (placeholder < 0 || placeholder == kPidDescriptor) return;
  ::dup3(placeholder, kPidDescriptor, O_CLOEXEC);
  ::close(placeholder);
}

// The session's own outputs for as long as a run lasts: the PID stream
// (-p), job.stdout and job.stderr (-d) and the tees that copy the streams
// into them, with the loggers writing through the standard-error tee.
// Destroying it, on every way out of runMain, puts the loggers back on the
// plain standard error, then closes job.stderr and job.stdout, logging a
// close that fails, and descriptor 3. Never throws from its destructor:
// describing a failed close takes memory that may be missing, and then
// only that line is lost.
class SessionOutputs {
 public:
  SessionOutputs(Logger& logger, Logger& debug, common::Writer& stdoutStream,
                 common::Writer& stderrStream)
      : logger_(logger), debug_(debug), stdoutStream_(stdoutStream), stderrStream_(stderrStream) {}
  SessionOutputs(const SessionOutputs&) = delete;
  SessionOutputs& operator=(const SessionOutputs&) = delete;

  ~SessionOutputs() {
    logger_.setOutput(stderrStream_);
    debug_.setOutput(stderrStream_);
    closeFile(jobStderr_, "stderr");
    closeFile(jobStdout_, "stdout");
    if (pidPipe_) ::close(kPidDescriptor);
  }

  // With -p, descriptor 3 as a stream named "fd/3 pipe", without checking
  // that it is open; else a sink.
  void openPidStream(bool writePid) {
    if (!writePid) return;
    holdFreePidDescriptor();
    pidPipe_.emplace(kPidDescriptor, "fd/3 pipe");
  }

  // job.stdout, then job.stderr, in `directory` (never created). Errors:
  // "Unable to create stdout file: ...", "Unable to create stderr file: ...".
  common::Status openFiles(const std::string& directory) {
    auto opened = openOutputFile(outputFilePath(directory, "job.stdout"));
    if (!opened) return common::Error::wrap("Unable to create stdout file: ", std::move(opened).error());
    jobStdout_ = std::move(opened).value();
    opened = openOutputFile(outputFilePath(directory, "job.stderr"));
    if (!opened) return common::Error::wrap("Unable to create stderr file: ", std::move(opened).error());
    jobStderr_ = std::move(opened).value();
    // The session's own stream first, then the file.
    stdoutTee_.emplace(stdoutStream_, *jobStdout_->writer);
    stderrTee_.emplace(stderrStream_, *jobStderr_->writer);
    return {};
  }

  // From here on every log line also lands in job.stderr, when it is open.
  void pointLoggersAtOutputs(bool verbose) {
    logger_.setOutput(stderrOutput());
    debug_.setOutput(stderrOutput());
    debug_.setEnabled(verbose);
  }

  common::Writer& stdoutOutput() { return stdoutTee_ ? static_cast<common::Writer&>(*stdoutTee_) : stdoutStream_; }
  common::Writer& stderrOutput() { return stderrTee_ ? static_cast<common::Writer&>(*stderrTee_) : stderrStream_; }
  common::Writer& pidout() { return pidPipe_ ? static_cast<common::Writer&>(*pidPipe_) : discardPid_; }

 private:
  void closeFile(std::optional<OutputFile>& file, const char* stream) noexcept {
    try {
      if (!file) return;
      if (auto closed = closeOutputFile(*file); !closed) {
        logger_.printf("Error: Unable to close {} file: {}", stream, closed.error().message());
      }
    } catch (...) {
    }
  }

  Logger& logger_;
  Logger& debug_;
  common::Writer& stdoutStream_;
  common::Writer& stderrStream_;
  common::DiscardWriter discardPid_;
  std::optional<common::FdWriter> pidPipe_;
  std::optional<OutputFile> jobStdout_, jobStderr_;
  std::optional<TeeWriter> stdoutTee_, stderrTee_;
};

// runMain's phases: the command line, the outputs, the breadcrumbs, the
// run. `outputs` belongs to the caller, so that what escapes these is
// still logged into job.stderr before the files close.
int runMainPhases(Logger& logger, Logger& debug, const std::string& program,
                  const std::vector<std::string>& programArgs, int stdinFd,
                  common::Writer& stdoutStream, common::Writer& stderrStream,
                  const SessionRunnerFunc& sessionRunner, std::optional<SessionOutputs>& outputs) {
  auto parsed = parseSessionFlags(program, programArgs, stderrStream);
  if (!parsed) {
    // The usage text or a diagnostic has been written already.
    if (parsed.error().kind() == common::Error::Kind::exitCode) return parsed.error().value();
    logger.printf("Error: {}", parsed.error().message());
    return 1;
  }
  const SessionFlags& flags = parsed.value();

  outputs.emplace(logger, debug, stdoutStream, stderrStream);
  outputs->openPidStream(flags.writePid);
  if (flags.outputDirectory) {
    if (auto opened = outputs->openFiles(*flags.outputDirectory); !opened) {
      logger.printf("Error: {}", opened.error().message());
      return -1;
    }
  }
  outputs->pointLoggersAtOutputs(flags.config.verbose);

  for (const Breadcrumb& crumb : flags.config.breadcrumbs) {
    logger.printf("{}: {}", crumb.prettyKey, crumb.value);
  }
  SessionResult result = sessionRunner(logger, debug, flags.config, flags.program, flags.programArgs,
                                       stdinFd, outputs->stdoutOutput(), outputs->stderrOutput(),
                                       outputs->pidout());
  if (result.error) logger.printf("Error: {}", result.error->message());
  debug.printf("Exit code: {}", result.code);
  return result.code;
}

}  // namespace

std::string outputFilePath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  return common::lexical_path::join({directory, name});
}

int runMain(Logger& logger, Logger& debug, const std::string& program,
            const std::vector<std::string>& programArgs, int stdinFd,
            common::Writer& stdoutStream, common::Writer& stderrStream,
            const SessionRunnerFunc& sessionRunner) {
  // Declared outside the boundary: its clean-up comes after the last line.
  std::optional<SessionOutputs> outputs;
  try {
    return runMainPhases(logger, debug, program, programArgs, stdinFd, stdoutStream, stderrStream,
                         sessionRunner, outputs);
  } catch (...) {
    // The last resort of the program's own steps: the session run contains
    // its failures (it stops its child first), so what gets here happened
    // around it, with no child, such as memory that ran out while the
    // options were read. It is reported like any failed run, in job.stderr
    // too when the files are open.
    logger.printf("Error: Unable to run the session: {}", common::currentExceptionText());
    return -1;
  }
}

}  // namespace tavo_session
