/*
 * Runs a program in a forked child with a chosen standard input, output captured through pipes, an
 * optional closed standard descriptor, resource limits and an optionally ignored SIGCHLD, then
 * polls until it ends. The poll loop sends SIGTERM once the ready file appears and SIGKILL past
 * the time limit. It drains both pipes through readAvailable and reaps the child with a
 * non-blocking waitpid. readFile and linesWithout help tests inspect the files and logs
 * afterwards.
 */
#include "program_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/process_output.h"

extern char** environ;

namespace process_boundary {
namespace {

// Reports errno's text, so call it right after the failing call, before errno can change.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

Outcome runProgram(const Launch& launch) {
  int out[2], err[2];
  // O_CLOEXEC keeps these ends out of programs started at the same time from other threads; dup2
  // onto 1 and 2 clears the flag, so the program keeps its copies.
  check(::pipe2(out, O_CLOEXEC) == 0, "pipe");
  check(::pipe2(err, O_CLOEXEC) == 0, "pipe");
  std::vector<std::string> argvText = launch.argv;
  std::vector<char*> argv;
  for (auto& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Built before the fork: the test may run programs from several threads,
  // and the child may then call only what is safe after a fork.
  // The added entries come first, where a lookup finds them before an
  // inherited one of the same name.
  std::vector<std::string> environmentText = launch.environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environmentText.emplace_back(*entry);
  std::vector<char*> envp;
  for (auto& entry : environmentText) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    const int in = ::open(launch.stdinPath.c_str(), O_RDONLY);
    // Each of the exit codes 120 to 125 marks a different set-up step that failed in the child
    // before or at exec.
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(120);
    if (!launch.stderrPath.empty()) {
      const int file = ::open(launch.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (file < 0 || ::dup2(file, 2) < 0) ::_exit(124);
    }
    // This comes after the dup2 calls, so the program starts with just that standard number
    // missing; close_range then drops every descriptor from 3 up, including the pipe originals and
    // the input file.
    if (launch.closedDescriptor >= 0) ::close(launch.closedDescriptor);
    ::close_range(3, ~0U, 0);
    if (launch.addressSpace != 0) {
      const rlimit space{launch.addressSpace, launch.addressSpace};
      if (::setrlimit(RLIMIT_AS, &space) != 0) ::_exit(122);
    }
    if (launch.fileSize != 0) {
      const rlimit size{launch.fileSize, launch.fileSize};
      if (::setrlimit(RLIMIT_FSIZE, &size) != 0) ::_exit(125);
    }
    // An ignored SIGCHLD survives the exec.
    if (launch.sigchldIgnored && ::signal(SIGCHLD, SIG_IGN) == SIG_ERR) ::_exit(123);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(121);
  }
  ::close(out[1]);
  ::close(err[1]);

  Outcome outcome;
  std::vector<testsupport::OutputStream> readers{{out[0], &outcome.out}, {err[0], &outcome.err}};
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point terminated, ended;
  bool running = true, killed = false;
  int waitStatus = 0;
  // After the reap, polling goes on until both pipes reach end of file, but for at most one more
  // second, since a leftover descendant may still hold a pipe end.
  while (running || !readers.empty()) {
    const auto now = std::chrono::steady_clock::now();
    if (!running && now - ended > std::chrono::seconds(1)) break;
    // SIGTERM goes out only once, and afterTerminate is measured from this moment to the reap.
    if (running && !outcome.ready && !launch.readyFile.empty() && exists(launch.readyFile)) {
      outcome.ready = true;
      terminated = now;
      ::kill(pid, SIGTERM);
    }
    if (running && !killed && now - started > launch.limit) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    testsupport::readAvailable(readers, std::chrono::milliseconds(10));
    // WNOHANG keeps the pipes draining; a blocking wait could hang on a child stuck writing to a
    // full pipe.
    if (running && ::waitpid(pid, &waitStatus, WNOHANG) == pid) {
      running = false;
      ended = std::chrono::steady_clock::now();
    }
  }
  for (const auto& reader : readers) ::close(reader.fd);
  if (outcome.ready) outcome.afterTerminate = ended - terminated;
  // Only one of exitStatus and signal is set here; the other keeps what Outcome starts with.
  if (WIFEXITED(waitStatus)) outcome.exitStatus = WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) outcome.signal = WTERMSIG(waitStatus);
  return outcome;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Returns nullopt only when the file cannot be opened; an empty file gives an empty string.
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every kept line ends in a line feed, even an unterminated last one: for example, "a\n[x] b\nc"
// with tag "[x]" gives "a\nc\n".
std::string linesWithout(const std::string& text, const std::string& tag) {
  std::istringstream in(text);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    if (line.find(tag) == std::string::npos) kept += line + "\n";
  }
  return kept;
}

}  // namespace process_boundary
