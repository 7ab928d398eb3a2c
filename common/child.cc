#include "common/child.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/quote.h"
#include "common/signal_name.h"

extern char** environ;

namespace common {
namespace {

Status isExecutableFile(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return Error::fromErrno(errno);
  if (S_ISDIR(info.st_mode)) return Error::fromErrno(EISDIR);
  if (!S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0) return Error::fromErrno(EACCES);
  return {};
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalDescription(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "wait status " + std::to_string(status);
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Writes all of `bytes` from the child after fork; async-signal-safe.
void writeAllRaw(int fd, const void* bytes, std::size_t size) {
  const char* data = static_cast<const char*>(bytes);
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Everything the child needs after fork, prepared before it so that the
// child allocates nothing and calls only async-signal-safe functions.
struct ExecPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int stdioFds[3];  // what becomes descriptor 0, 1, 2
  int reportFd;     // write end of the close-on-exec error pipe
  pid_t parentPid;
  bool setOpenFilesLimit;
  rlimit openFilesLimit;
  // With closeOthers, every descriptor from 3 up but these (ascending) and
  // the report pipe is closed before exec.
  bool closeOthers;
  const int* keep;
  std::size_t keepCount;
};

// Closes every descriptor from 3 up except those of `keep` (ascending) and
// `alsoKeep`; async-signal-safe.
void closeAllBut(const int* keep, std::size_t keepCount, int alsoKeep) {
  unsigned int next = 3;
  auto keepOne = [&next](int fd) {
    if (fd < 0 || static_cast<unsigned int>(fd) < next) return;
    const auto kept = static_cast<unsigned int>(fd);
    if (kept > next) ::close_range(next, kept - 1, 0);
    next = kept + 1;
  };
  std::size_t i = 0;
  while (i < keepCount || alsoKeep >= 0) {
    if (alsoKeep >= 0 && (i == keepCount || alsoKeep < keep[i])) {
      keepOne(alsoKeep);
      alsoKeep = -1;
    } else {
      keepOne(keep[i++]);
    }
  }
  ::close_range(next, ~0U, 0);
}

[[noreturn]] void runChild(ExecPlan plan) {
  // Dispositions and mask are inherited across exec; the child must start
  // from the defaults whatever this process had set.
  struct sigaction defaultAction;
  std::memset(&defaultAction, 0, sizeof defaultAction);
  defaultAction.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    ::sigaction(signal, &defaultAction, nullptr);
  }

  // If the parent died between fork and prctl, the death signal will never
  // come; the re-parenting shows in getppid, so finish the job ourselves.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != plan.parentPid) ::raise(SIGKILL);

  int error = 0;
  // Move every source descriptor out of 0..2 first, so that setting up one
  // standard descriptor cannot overwrite the source of another.
  if (plan.reportFd < 3) {
    int moved = ::fcntl(plan.reportFd, F_DUPFD_CLOEXEC, 3);
    if (moved >= 0) plan.reportFd = moved;
  }
  for (int target = 0; target < 3 && error == 0; ++target) {
    int source = plan.stdioFds[target];
    if (source >= 0 && source < 3 && source != target) {
      int moved = ::fcntl(source, F_DUPFD_CLOEXEC, 3);
      if (moved < 0) error = errno;
      // The same source may serve several targets (combined output).
      for (int other = target; other < 3; ++other) {
        if (plan.stdioFds[other] == source) plan.stdioFds[other] = moved;
      }
    }
  }
  for (int target = 0; target < 3 && error == 0; ++target) {
    int source = plan.stdioFds[target];
    if (source == target) {
      // Inherited as is: only make sure exec keeps it (a closed one stays closed).
      int flags = ::fcntl(target, F_GETFD);
      if (flags >= 0 && (flags & FD_CLOEXEC) != 0) ::fcntl(target, F_SETFD, flags & ~FD_CLOEXEC);
    } else if (::dup2(source, target) < 0) {
      error = errno;
    }
  }

  if (error == 0 && plan.setOpenFilesLimit && ::setrlimit(RLIMIT_NOFILE, &plan.openFilesLimit) != 0) {
    error = errno;
  }
  if (error == 0 && plan.closeOthers) closeAllBut(plan.keep, plan.keepCount, plan.reportFd);
  if (error == 0) {
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::execve(plan.path, plan.argv, plan.envp);
    error = errno;
  }
  writeAllRaw(plan.reportFd, &error, sizeof error);
  ::_exit(127);
}

// Overwrites the bytes of the strings it watches when it goes out of scope.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::vector<std::string>& entries) : entries_(entries) {}
  ~WipeOnExit() {
    for (std::string& entry : entries_) {
      entry.resize(entry.capacity());  // so the spare capacity is cleared too
      ::explicit_bzero(entry.data(), entry.size());
    }
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::vector<std::string>& entries_;
};

// Reads every descriptor of `streams` to its end, all at once in this
// thread, so that a child that fills one pipe while we wait on another never
// stalls. A read error ends that stream with the error in its status.
struct Collected {
  int fd;
  std::string* text;
  Status* status;
};

void readToEnd(std::vector<Collected> streams) {
  char buffer[16384];
  while (!streams.empty()) {
    std::vector<pollfd> events;
    for (const Collected& stream : streams) events.push_back({stream.fd, POLLIN, 0});
    if (::poll(events.data(), events.size(), -1) < 0) {
      if (errno == EINTR) continue;
      const Error failed = Error::fromErrno(errno, "poll");
      for (const Collected& stream : streams) *stream.status = failed;
      return;
    }
    for (std::size_t i = events.size(); i-- > 0;) {
      if (events[i].revents == 0) continue;
      ssize_t got = ::read(streams[i].fd, buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got > 0) {
        streams[i].text->append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0) *streams[i].status = Error::fromErrno(errno, "read");
      streams.erase(streams.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

}  // namespace

Result<std::string> lookPath(const std::string& program, std::string_view searchPath,
                             bool refuseRelative) {
  if (program.find('/') != std::string::npos) {
    Status executable = isExecutableFile(program);
    if (!executable) {
      return Error::wrap("exec: " + quote(program) + ": ", std::move(executable).error());
    }
    return program;
  }
  if (!searchPath.empty()) {
    std::size_t begin = 0;
    for (;;) {
      std::size_t end = searchPath.find(':', begin);
      std::string_view dir = searchPath.substr(begin, end == std::string_view::npos ? end : end - begin);
      if (dir.empty()) dir = ".";
      std::string candidate = std::string(dir) + "/" + program;
      if (isExecutableFile(candidate)) {
        if (dir.front() != '/' && refuseRelative) {
          return Error("exec: " + quote(program) +
                       ": cannot run executable found relative to current directory");
        }
        return candidate;
      }
      if (end == std::string_view::npos) break;
      begin = end + 1;
    }
  }
  return Error::withErrno(ENOENT,
                          "exec: " + quote(program) + ": executable file not found in $PATH");
}

Child::~Child() = default;

bool Child::reaped() const {
  MutexLock lock(mutex_);
  return reaped_;
}

Adopted adoptedChildren() {
  if (::getpid() == 1) return Adopted::reap;
  int subreaper = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0) return Adopted::reap;
  return Adopted::leave;
}

void Child::reapOthersUntilEnded() const {
  for (;;) {
    // Looks without reaping: when the child that ended is ours, its status
    // stays for the pidfd-based wait below.
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return;  // ECHILD: the wait for our own child reports it
    }
    if (info.si_pid == pid_) return;
    siginfo_t reaped;
    while (::waitid(P_PID, static_cast<id_t>(info.si_pid), &reaped, WEXITED | WNOHANG) != 0 &&
           errno == EINTR) {
    }
  }
}

Status Child::wait(Adopted adopted) {
  {
    MutexLock lock(mutex_);
    if (reaped_) return Error("wait: child already waited for");
  }
  if (adopted == Adopted::reap) reapOthersUntilEnded();
  // Wait without reaping, so the PID stays ours while `signal` may still use
  // it; reaping happens below under the mutex that `signal` takes.
  siginfo_t info;
  for (;;) {
    std::memset(&info, 0, sizeof info);
    int result = pidfd_.valid() ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()),
                                           &info, WEXITED | WNOWAIT)
                                : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    if (result == 0) break;
    if (errno == EINTR) continue;
    int error = errno;
    if (error == EINVAL && pidfd_.valid()) {
      // A kernel without waitid on a pidfd.
      pidfd_.reset();
      continue;
    }
    MutexLock lock(mutex_);
    if (error == ECHILD) reaped_ = true;  // someone else reaped it: the PID is no longer ours
    return Error::fromErrno(error, "wait");
  }
  int status = 0;
  {
    MutexLock lock(mutex_);
    pid_t result;
    do {
      result = ::waitpid(pid_, &status, 0);
    } while (result < 0 && errno == EINTR);
    int error = errno;
    reaped_ = true;
    pidfd_.reset();
    if (result < 0) return Error::fromErrno(error, "wait");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  // The child is reaped: its status must reach the caller even when there
  // is no memory left to describe it.
  try {
    return Error::childStatus(status, describeWaitStatus(status));
  } catch (const std::bad_alloc&) {
    return Error::childStatus(status);
  }
}

Status Child::signal(int signal) {
  MutexLock lock(mutex_);
  if (reaped_) return Error::processDone();
  int result = pidfd_.valid() ? pidfdSendSignal(pidfd_.get(), signal) : ::kill(pid_, signal);
  if (result != 0) {
    if (errno == ESRCH) return Error::processDone();
    return Error::fromErrno(errno);
  }
  return {};
}

std::optional<std::vector<int>> inheritableDescriptors() {
  std::vector<int> found;
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return std::nullopt;
  const int own = ::dirfd(directory);
  while (const dirent* entry = ::readdir(directory)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < 3 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) found.push_back(static_cast<int>(fd));
  }
  ::closedir(directory);
  std::sort(found.begin(), found.end());
  return found;
}

std::optional<rlim_t> raiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  rlim_t given = limit.rlim_cur;
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return given;
}

Result<std::unique_ptr<Child>> start(Command command) {
  return start(std::move(command), Env::system());
}

Result<std::unique_ptr<Child>> start(Command command, Env& env) {
  // Program and environment.
  std::vector<std::string> environment =
      command.environment ? std::move(*command.environment) : currentEnvironment();
  // The entries may carry decrypted secrets: leave none behind in freed memory.
  WipeOnExit wipeEnvironment(environment);
  for (const std::string& entry : environment) {
    if (entry.find('\0') != std::string::npos) {
      return Error::withErrno(EINVAL, "exec: environment variable contains NUL");
    }
  }
  std::string path = command.program;
  if (command.program.find('/') == std::string::npos) {
    std::string searchPath;
    if (command.searchPath) {
      searchPath = *command.searchPath;
    } else if (const char* inherited = std::getenv("PATH")) {
      searchPath = inherited;
    }
    Result<std::string> found = lookPath(command.program, searchPath, command.refuseRelativePathMatch);
    if (!found) return std::move(found).error();
    path = std::move(found.value());
  }
  for (const std::string& argument : command.args) {
    if (argument.find('\0') != std::string::npos) {
      return Error::fromErrno(EINVAL, "fork/exec " + path);
    }
  }
  if (path.find('\0') != std::string::npos || command.program.find('\0') != std::string::npos) {
    return Error::fromErrno(EINVAL, "fork/exec " + path);
  }

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(command.program.data());
  for (std::string& argument : command.args) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // Standard descriptors. The child-side ends close when this returns.
  auto child = std::unique_ptr<Child>(new Child());
  std::vector<UniqueFd> childSide;
  UniqueFd nullDevice;
  int stdioFds[3] = {0, 1, 2};
  const Stdio* requests[3] = {&command.in, &command.out, &command.err};
  for (int target = 0; target < 3; ++target) {
    const Stdio& request = *requests[target];
    switch (request.mode) {
      case Stdio::Mode::inherit:
        stdioFds[target] = target;
        break;
      case Stdio::Mode::nullDevice:
        if (!nullDevice.valid()) {
          nullDevice.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (!nullDevice.valid()) return Error::fromErrno(errno, "open /dev/null");
        }
        stdioFds[target] = nullDevice.get();
        break;
      case Stdio::Mode::pipe: {
        Result<Pipe> made = env.pipe(0);
        if (!made) return std::move(made).error();
        Pipe& pipe = made.value();
        if (target == 0) {
          stdioFds[0] = pipe.read.get();
          childSide.push_back(std::move(pipe.read));
          child->stdin_ = std::move(pipe.write);
        } else {
          stdioFds[target] = pipe.write.get();
          childSide.push_back(std::move(pipe.write));
          (target == 1 ? child->stdout_ : child->stderr_) = std::move(pipe.read);
        }
        break;
      }
      case Stdio::Mode::fd:
        if (request.fd < 0) return Error::fromErrno(EBADF, "fork/exec " + path);
        stdioFds[target] = request.fd;
        break;
      case Stdio::Mode::sameAsStdout:
        if (target != 2) return Error("exec: only stderr can share stdout's destination");
        stdioFds[2] = stdioFds[1];
        break;
    }
  }

  Result<Pipe> report = env.pipe(0);
  if (!report) return std::move(report).error();

  std::vector<int> keep;
  if (command.keepDescriptors) {
    for (int fd : *command.keepDescriptors) {
      if (fd > 2) keep.push_back(fd);
    }
    std::sort(keep.begin(), keep.end());
    keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
  }
  ExecPlan plan{path.c_str(), argv.data(), envp.data(), {stdioFds[0], stdioFds[1], stdioFds[2]},
                report->write.get(), ::getpid(), false, {},
                command.keepDescriptors.has_value(), keep.data(), keep.size()};
  if (command.openFilesSoftLimit) {
    if (::getrlimit(RLIMIT_NOFILE, &plan.openFilesLimit) != 0) {
      return Error::fromErrno(errno, "fork/exec " + path);
    }
    plan.openFilesLimit.rlim_cur = *command.openFilesSoftLimit;
    plan.setOpenFilesLimit = true;
  }

  // No handler of this process may run in the child before it has reset
  // the dispositions, so every signal stays blocked across the fork.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::fork();
  if (pid == 0) runChild(plan);
  int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return Error::fromErrno(forkError, "fork/exec " + path);

  report->write.reset();
  childSide.clear();
  nullDevice.reset();

  int childError = 0;
  std::size_t got = 0;
  while (got < sizeof childError) {
    ssize_t result = ::read(report->read.get(), reinterpret_cast<char*>(&childError) + got,
                            sizeof childError - got);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) break;
    got += static_cast<std::size_t>(result);
  }
  if (got > 0) {
    // The exec failed (or the child could not set up its descriptors):
    // collect the child so it does not linger as a zombie.
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (got < sizeof childError) childError = EIO;
    return Error::fromErrno(childError, "fork/exec " + path);
  }

  child->pid_ = pid;
  // Without a pidfd (old kernel) signals go by PID, which stays safe because
  // reaping and signalling exclude each other.
  child->pidfd_.reset(pidfdOpen(pid));
  return child;
}

Result<Output> output(Command command, bool combined) {
  command.in = Stdio::nullDevice();
  command.out = Stdio::pipe();
  if (combined) command.err = Stdio::sameAsStdout();
  Result<std::unique_ptr<Child>> started = start(std::move(command));
  if (!started) return std::move(started).error();
  Child& child = *started.value();
  UniqueFd out = child.takeStdout();
  UniqueFd err = child.takeStderr();

  Output result;
  Status read, errorRead;
  std::vector<Collected> streams{{out.get(), &result.text, &read}};
  if (err.valid()) streams.push_back({err.get(), &result.errorText, &errorRead});
  readToEnd(std::move(streams));
  result.status = child.wait();
  // The outcome of the child comes first; a failed read is reported only
  // when the child itself succeeded, since the text is then incomplete.
  if (result.status.ok() && !read.ok()) result.status = std::move(read).error();
  if (result.status.ok() && !errorRead.ok()) result.status = std::move(errorRead).error();
  return result;
}

void ignoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace common
