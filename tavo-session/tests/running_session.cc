/*
 * Starts one session process with posix_spawn and keeps it running while reader threads collect
 * its standard error, and standard output if asked, into per-stream text and timestamped lines
 * under one mutex. Every read wakes waiters through one condition variable, so waitForText,
 * waitForLine, port, childPid and messages block until the wanted output arrives. pause and resume
 * hold a reader back so the session's pipe fills. waitForExit polls waitpid and then joins the
 * readers; the destructor ends a session still running, joins the readers and can fail the test on
 * a sanitizer report.
 */
#include "running_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tavo_session::process_test {
namespace {

using namespace std::chrono_literals;

// Posix-spawn calls answer an error number instead of setting errno.
void check(int failed, const char* what) {
  // Zero means success; any other value becomes a runtime_error with its strerror text.
  if (failed != 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(failed));
}

int statusOf(int waitStatus) {
  // Shell-style status: a normal exit gives its code, a signal gives 128 plus its number, so
  // SIGKILL (9) yields 137.
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

}  // namespace

RunningSession::RunningSession(Options options) : options_(std::move(options)) {
  // outPipe stays {-1, -1} when stdout is not captured; the capacity loop and out_.fd rely on that
  // -1.
  int errPipe[2], outPipe[2] = {-1, -1};
  // Close-on-exec keeps the test's own ends out of the child; the dup2 file actions give the child
  // descriptors 1 and 2 without that flag.
  if (::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (options_.captureStdout && ::pipe2(outPipe, O_CLOEXEC) != 0) {
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdin is /dev/null.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options_.captureStdout) {
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  if (options_.fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, options_.fd3, 3);
  if (options_.pipeSize > 0) {
    for (int fd : {errPipe[1], outPipe[1]}) {
      // Capacity belongs to the pipe, so setting it through the write end also covers the reader;
      // an uncaptured stdout's -1 is skipped.
      if (fd >= 0 && ::fcntl(fd, F_SETPIPE_SZ, options_.pipeSize) < 0) throw std::runtime_error("F_SETPIPE_SZ");
    }
  }
  // The session starts as the server would start it: no signal blocked or
  // ignored, whatever the test runner has set for itself.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Without these flags the mask and default set above would not be applied.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The wrapper's words come first, so argv[0] is the wrapper's program when one is given;
  // posix_spawn does not search PATH, so it must be a path.
  std::vector<std::string> argv = options_.wrapper;
  argv.push_back(TAVO_SESSION_BINARY);
  argv.insert(argv.end(), options_.args.begin(), options_.args.end());
  std::vector<char*> pointers;
  for (auto& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  // lifetime() counts from here.
  started_ = Clock::now();
  int failed = ::posix_spawn(&pid_, argv[0].c_str(), &actions, &attributes, pointers.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(errPipe[1]);
  if (options_.captureStdout) ::close(outPipe[1]);
  if (failed != 0) {
    ::close(errPipe[0]);
    if (options_.captureStdout) ::close(outPipe[0]);
    // Throws after both read ends are closed.
    check(failed, "posix_spawn");
  }
  {
    common::MutexLock lock(mutex_);
    // Published under the mutex because waitUntilFull and the readers use these fields.
    err_.fd = errPipe[0];
    out_.fd = outPipe[0];
    out_.paused = options_.stdoutPaused;
  }
  readers_.emplace_back([this, fd = errPipe[0]] { read(fd, true); });
  if (options_.captureStdout) {
    readers_.emplace_back([this, fd = outPipe[0]] { read(fd, false); });
  } else {
    common::MutexLock lock(mutex_);
    // An uncaptured stdout counts as ended, so waitForText on it returns at once.
    out_.ended = true;
  }
}

RunningSession::~RunningSession() {
  // Only a session nobody has reaped yet is signalled.
  if (!exitStatus_) {
    if (options_.end == End::terminate) {
      ::kill(pid_, SIGTERM);
      // waitForExit also joins the readers once the session has exited.
      if (!waitForExit(3s)) ::kill(pid_, SIGKILL);
    } else {
      ::kill(pid_, SIGKILL);
    }
    int status = 0;
    // The blocking waitpid reaps a killed session; ended_ is not set on this path.
    if (!exitStatus_ && ::waitpid(pid_, &status, 0) == pid_) exitStatus_ = statusOf(status);
  }
  // Returns only when each reader has seen its pipe end.
  joinReaders();
  if (options_.failOnSanitizerReport) {
    for (const char* report : {"Sanitizer", "runtime error:"}) {
      // The readers are joined, so err_ is read without the mutex.
      if (err_.text.find(report) != std::string::npos) {
        ADD_FAILURE() << "the session reported:\n" << err_.text;
        break;
      }
    }
  }
}

void RunningSession::read(int fd, bool onStderr) {
  // pending keeps the unfinished tail between reads, so a line split over two reads becomes one
  // Line; a last fragment without a line feed stays only in text.
  std::string pending;
  char buffer[4096];
  for (;;) {
    {
      common::MutexLock lock(mutex_);
      while (stream(onStderr).paused) changed_.wait(mutex_);
    }
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    common::MutexLock lock(mutex_);
    Stream& stream = this->stream(onStderr);
    // End of file or an error ends the stream; fd -1 tells waitUntilFull the reader is done.
    if (got <= 0) {
      stream.ended = true;
      stream.fd = -1;
      changed_.notifyAll();
      break;
    }
    stream.text.append(buffer, static_cast<std::size_t>(got));
    pending.append(buffer, static_cast<std::size_t>(got));
    // For pending "ab\ncd" this records "ab" and keeps "cd".
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      stream.lines.push_back({pending.substr(0, end), Clock::now()});
    }
    changed_.notifyAll();
  }
  ::close(fd);
}

void RunningSession::joinReaders() {
  // A paused stream would never reach its end.
  resume(true);
  resume(false);
  for (std::thread& reader : readers_) {
    // The joinable check lets waitForExit and then the destructor both call this.
    if (reader.joinable()) reader.join();
  }
}

bool RunningSession::waitForText(const std::string& text, std::chrono::milliseconds limit, bool onStderr) {
  common::MutexLock lock(mutex_);
  const auto deadline = Clock::now() + limit;
  const Stream& stream = this->stream(onStderr);
  // The whole collected text is searched, so a match may span lines or reads.
  while (stream.text.find(text) == std::string::npos && !stream.ended) {
    if (!changed_.waitUntil(mutex_, deadline)) break;
  }
  return stream.text.find(text) != std::string::npos;
}

std::optional<RunningSession::Clock::time_point> RunningSession::waitForLine(const std::string& text,
                                                                             bool onStderr,
                                                                             std::chrono::milliseconds limit) {
  common::MutexLock lock(mutex_);
  const auto deadline = Clock::now() + limit;
  const Stream& stream = this->stream(onStderr);
  // One more look after the deadline, for a line that came with it.
  for (bool inTime = true;; inTime = changed_.waitUntil(mutex_, deadline)) {
    for (const Line& line : stream.lines) {
      if (line.text.find(text) != std::string::npos) return line.time;
    }
    if (!inTime) return std::nullopt;
  }
}

int RunningSession::count(const std::string& text) {
  common::MutexLock lock(mutex_);
  int found = 0;
  // Searching again from at + 1 counts overlapping matches: "aa" occurs twice in "aaa".
  for (std::size_t at = err_.text.find(text); at != std::string::npos; at = err_.text.find(text, at + 1)) {
    ++found;
  }
  return found;
}

std::string RunningSession::err() {
  common::MutexLock lock(mutex_);
  return err_.text;
}

std::string RunningSession::out() {
  common::MutexLock lock(mutex_);
  return out_.text;
}

std::uint16_t RunningSession::port() {
  // The whole line, so the digits are never cut off by a read boundary.
  const std::string marker = "Starting server on 127.0.0.1:";
  if (!waitForLine(marker)) throw std::runtime_error("no listener line in: " + err());
  common::MutexLock lock(mutex_);
  for (const Line& line : err_.lines) {
    if (auto at = line.text.find(marker); at != std::string::npos) {
      std::size_t digits = at + marker.size();
      // Only the first line holding the marker is considered; without a digit right after it, the
      // loop ends and the call throws.
      if (digits >= line.text.size() || line.text[digits] < '0' || line.text[digits] > '9') break;
      // stoi stops at the first non-digit, so "...:8080 rest" gives 8080.
      return static_cast<std::uint16_t>(std::stoi(line.text.substr(digits)));
    }
  }
  throw std::runtime_error("no port in: " + err_.text);
}

pid_t RunningSession::childPid() {
  const std::string marker = "ChildPid:";
  if (!waitForLine(marker)) return -1;
  common::MutexLock lock(mutex_);
  for (const Line& line : err_.lines) {
    if (auto at = line.text.find(marker); at != std::string::npos) {
      // The marker may sit inside the line: "{SessionPid:12 ChildPid:34}" gives stoi("34}"), which
      // is 34.
      return std::stoi(line.text.substr(at + marker.size()));
    }
  }
  return -1;
}

std::vector<std::string> RunningSession::messages(const std::vector<std::string>& prefixes) {
  const std::string tag = "[tavo-session] ";
  common::MutexLock lock(mutex_);
  std::vector<std::string> result;
  for (const Line& line : err_.lines) {
    auto at = line.text.find(tag);
    if (at == std::string::npos) continue;
    std::string message = line.text.substr(at + tag.size());
    for (const std::string& prefix : prefixes) {
      // A starts-with test; an empty prefix matches every tagged message, and break keeps each
      // line to one entry.
      if (message.rfind(prefix, 0) == 0) {
        result.push_back(message);
        break;
      }
    }
  }
  return result;
}

std::optional<int> RunningSession::waitForExit(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  // Skipped once a status is known, so later calls return the same status.
  while (!exitStatus_) {
    int status = 0;
    // WNOHANG returns 0 while the session still runs; polling every 10 ms lets the limit be kept.
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      ended_ = Clock::now();
      exitStatus_ = statusOf(status);
      break;
    }
    if (done < 0 && errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    // Checked after waitpid, so a session that ends right at the deadline still counts.
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  // The readers are joined so the caller sees all output.
  joinReaders();
  return exitStatus_;
}

void RunningSession::pause(bool onStderr) {
  common::MutexLock lock(mutex_);
  // No notify is needed: readers look at paused only before their next read.
  stream(onStderr).paused = true;
}

void RunningSession::resume(bool onStderr) {
  common::MutexLock lock(mutex_);
  stream(onStderr).paused = false;
  changed_.notifyAll();
}

bool RunningSession::waitUntilFull(bool onStderr, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    {
      common::MutexLock lock(mutex_);
      const int fd = stream(onStderr).fd;
      int unread = 0;
      // A stream whose reader has finished, or stdout that was never captured, has fd -1 and is
      // never full.
      if (fd < 0 || ::ioctl(fd, FIONREAD, &unread) != 0) return false;
      // Writes fill the pipe a page at a time, each page as far as whole
      // writes fit: a page short of its size, a writer waits.
      if (unread >= ::fcntl(fd, F_GETPIPE_SZ) - ::sysconf(_SC_PAGESIZE)) return true;
    }
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

std::chrono::milliseconds RunningSession::lifetime() const {
  // Meaningful only after waitForExit has returned a status, since only it sets ended_.
  return std::chrono::duration_cast<std::chrono::milliseconds>(ended_ - started_);
}

}  // namespace tavo_session::process_test
