/*
 * Forks and execs the session binary with stdin from /dev/null and its stdout, stderr and
 * optionally descriptor 3 wired to pipes or a SOCK_SEQPACKET pair as Launch asks. The parent then
 * reads every stream until end of file or a grace period runs out, sending SIGTERM and SIGKILL on
 * Launch's schedule, and reaps the process into a SessionOutcome. withoutLogLines strips the
 * session's stamped log lines from collected text with a repeated regex replace.
 */
#include "session_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <thread>

#include "tests/support/process_output.h"

namespace tavo_session::process_test {
namespace {

// Unlike posix_spawn calls, these report failure through errno.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

std::string sessionBinary() { return TAVO_SESSION_BINARY; }

SessionOutcome runSession(const Launch& launch) {
  int outPair[2], errPipe[2], fd3Pair[2] = {-1, -1};
  // A seqpacket descriptor 3 shares stdout's socket, so either setting makes stdout a socket pair.
  const bool records = launch.stdoutAsRecords || launch.fd3 == Fd3::seqpacket;
  if (records) {
    check(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, outPair) == 0, "socketpair");
  } else {
    check(::pipe2(outPair, O_CLOEXEC) == 0, "pipe");
  }
  check(::pipe2(errPipe, O_CLOEXEC) == 0, "pipe");
  if (launch.fd3 == Fd3::pipe) check(::pipe2(fd3Pair, O_CLOEXEC) == 0, "pipe");
  std::size_t fd3Filled = 0;
  if (launch.fd3 == Fd3::pipe && launch.fd3Full) {
    // Filled through a non-blocking description of our own, so that the
    // session's may stay blocking.
    const std::string filler(65536, 'f');
    const int filling = ::open(("/proc/self/fd/" + std::to_string(fd3Pair[1])).c_str(),
                               O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    check(filling >= 0, "open the fd-3 pipe");
    // The loop ends when a non-blocking write fails once the pipe is full; fd3Filled counts the
    // bytes that went in.
    for (ssize_t written; (written = ::write(filling, filler.data(), filler.size())) > 0;) {
      fd3Filled += static_cast<std::size_t>(written);
    }
    ::close(filling);
  }
  if (launch.fd3 == Fd3::pipe && launch.fd3NonBlocking) {
    // This changes the open file description that the session will share.
    check(::fcntl(fd3Pair[1], F_SETFL, ::fcntl(fd3Pair[1], F_GETFL) | O_NONBLOCK) == 0, "fcntl");
  }
  if (launch.nonBlockingOutputs) {
    for (int fd : {outPair[1], errPipe[1]}) {
      check(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0, "fcntl");
    }
  }
  if (launch.closeStdoutReader) {
    ::close(outPair[0]);
    outPair[0] = -1;
  }

  std::vector<std::string> argvText{launch.argv0.empty() ? sessionBinary() : launch.argv0};
  const std::vector<std::pair<int, rlim_t>> limits = launch.limits;
  if (launch.anyPort) argvText.insert(argvText.end(), {"-a", "127.0.0.1:0"});
  argvText.insert(argvText.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Built before fork, like argv, so the child only dups, closes, sets limits and execs.
  const std::string binary = sessionBinary();

  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(outPair[1], 1);
    ::dup2(errPipe[1], 2);
    if (launch.fd3 == Fd3::pipe) ::dup2(fd3Pair[1], 3);
    else if (launch.fd3 == Fd3::seqpacket) ::dup2(outPair[1], 3);
    else ::close(3);
    // Only what a caller hands over on purpose: no stray descriptors that the
    // test runner itself inherited.
    ::close_range(4, ~0U, 0);
    // Distinct exit codes tell the failed step apart: 121 chdir, 122 setrlimit, 120 execv.
    if (!launch.workingDirectory.empty() && ::chdir(launch.workingDirectory.c_str()) != 0) _exit(121);
    for (const auto& [resource, value] : limits) {
      const rlimit limit{value, value};
      if (::setrlimit(resource, &limit) != 0) _exit(122);
    }
    ::execv(binary.c_str(), argv.data());
    _exit(120);
  }
  ::close(outPair[1]);
  ::close(errPipe[1]);
  // Dropping the parent's write ends lets the readers see end of file once the session's side
  // closes.
  if (fd3Pair[1] >= 0) ::close(fd3Pair[1]);

  SessionOutcome run;
  run.pid = pid;
  run.fd3Filled = fd3Filled;
  // Nothing reads the streams yet, so a session writing much may block meanwhile.
  if (launch.whileRunning) launch.whileRunning(pid);
  if (launch.readDelay.count() > 0) std::this_thread::sleep_for(launch.readDelay);
  std::vector<testsupport::OutputStream> readers;
  if (outPair[0] >= 0) readers.push_back({outPair[0], &run.out, records ? &run.records : nullptr});
  readers.push_back({errPipe[0], &run.err});
  if (fd3Pair[0] >= 0) readers.push_back({fd3Pair[0], &run.fd3});

  const auto deadline = started + launch.limit;
  bool killed = false;
  // A zero terminateAfter counts as already sent, so SIGTERM never goes out.
  bool terminated = launch.terminateAfter.count() == 0;
  while (!readers.empty()) {
    if (!terminated && std::chrono::steady_clock::now() >= started + launch.terminateAfter) {
      ::kill(pid, SIGTERM);
      terminated = true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    // One millisecond past the deadline makes the next pass send SIGKILL. With limit 20 s and
    // terminateAfter 500 ms, at 100 ms this waits min(19901, 401) = 401 ms.
    auto wait = killed ? std::chrono::milliseconds(1000) : left + std::chrono::milliseconds(1);
    if (!terminated) {
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                started + launch.terminateAfter - std::chrono::steady_clock::now()) +
                                std::chrono::milliseconds(1));
    }
    testsupport::readAvailable(readers, wait);
    // After SIGKILL, reading stops 5 s past the deadline even if something else still holds a pipe
    // open.
    if (killed && std::chrono::steady_clock::now() > deadline + std::chrono::seconds(5)) break;
  }
  for (const auto& reader : readers) ::close(reader.fd);
  // Blocking, so the session is always reaped.
  check(::waitpid(pid, &run.waitStatus, 0) == pid, "waitpid");
  run.elapsed = std::chrono::steady_clock::now() - started;
  if (WIFEXITED(run.waitStatus)) run.exitStatus = WEXITSTATUS(run.waitStatus);
  // exitStatus stays -1 and signal stays 0 where they do not apply.
  if (WIFSIGNALED(run.waitStatus)) run.signal = WTERMSIG(run.waitStatus);
  return run;
}

std::string maskStamps(const std::string& text) { return testsupport::maskStamps(text); }

std::string withoutLogLines(const std::string& text) {
  static const std::regex kLogLine(
      R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{9} \[tavo-session\] [^\n]*\n)");
  std::string rest = text;
  // Adjacent log lines share the line feed the pattern starts with, so repeat.
  for (std::string previous; previous != rest;) {
    previous = rest;
    rest = std::regex_replace(rest, kLogLine, "$1");
  }
  return rest;
}

}  // namespace tavo_session::process_test
