#include "common/child.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "common/child_exec.h"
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

// The child's stack: mapped for each start, since threads may start children
// at the same time, with a guard page below it so that an overflow faults
// instead of writing over whatever lies beneath. The child's work needs far
// less; pages it never touches cost nothing. Above the stack lies the word
// in which the child reports how far it got; the mapping is shared, so that
// the report reaches us even from a child that runs in a copy of our memory.
class ChildStack {
 public:
  static constexpr std::size_t kSize = 64 * 1024;
  // Keeps the stack's top aligned for any call.
  static constexpr std::size_t kReportSpace = 64;

  ChildStack(ChildStack&& other) noexcept
      : base_(std::exchange(other.base_, nullptr)), mapped_(other.mapped_) {}
  ChildStack& operator=(ChildStack&&) = delete;
  ~ChildStack() {
    if (base_ != nullptr) ::munmap(base_, mapped_);
  }

  // Errors carry mmap's or mprotect's errno (ENOMEM under a low address-space limit).
  static Result<ChildStack> map() {
    const auto guard = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* base = ::mmap(nullptr, guard + kSize, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return Error::fromErrno(errno, "mmap");
    ChildStack stack(base, guard + kSize);
    if (::mprotect(base, guard, PROT_NONE) != 0) return Error::fromErrno(errno, "mprotect");
    return stack;
  }

  // Where the stack starts: it grows down towards the guard page.
  void* top() const noexcept { return static_cast<char*>(base_) + mapped_ - kReportSpace; }
  // The child's report, above the stack.
  int* report() const noexcept { return reinterpret_cast<int*>(static_cast<char*>(base_) + mapped_ - kReportSpace); }

 private:
  ChildStack(void* base, std::size_t mapped) : base_(base), mapped_(mapped) {}
  void* base_;
  std::size_t mapped_;
};

// Blocks every signal in the calling thread until destroyed, glibc's two
// internal ones too (its sigprocmask leaves them open). A child created
// meanwhile starts with this mask, so none of our handlers runs on its stack
// in our memory before it has reset its dispositions. errno is left as the
// calls made meanwhile set it.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() noexcept {
    const std::uint64_t all = ~std::uint64_t{0};
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &previous_, sizeof all);
  }
  ~AllSignalsBlocked() {
    const int error = errno;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous_, nullptr, sizeof previous_);
    errno = error;
  }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  std::uint64_t previous_ = 0;
};

#if defined(__SANITIZE_THREAD__)
#define COMMON_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define COMMON_THREAD_SANITIZER 1
#endif
#endif

#ifdef COMMON_THREAD_SANITIZER
// ThreadSanitizer wraps clone() as if it were fork: it resets its own state
// in the child, which with a shared address space is the parent's. glibc
// exports the same function under this second name, which it leaves alone.
extern "C" int __clone(int (*entry)(void*), void* stack, int flags, void* argument, ...);
constexpr auto kCloneEntry = __clone;
#else
constexpr auto kCloneEntry = ::clone;
#endif

// Creates the child, which runs `plan` on `stack` in this process's memory,
// and returns once the child has executed or ended (CLONE_VFORK), with its
// pidfd in `pidfd`: created with the child, before anyone could reap it.
// Without CLONE_PIDFD (a kernel before 5.2) the pidfd is opened after, or
// stays -1 where pidfds are missing altogether. Returns -1 with errno when
// no child could be created; after a child, errno holds whatever the child
// left there (it borrows this thread's thread-local storage).
pid_t cloneChild(detail::ExecPlan& plan, const ChildStack& stack, int& pidfd) {
  constexpr int kFlags = CLONE_VM | CLONE_VFORK | SIGCHLD;
  AllSignalsBlocked blocked;
  pid_t pid = kCloneEntry(detail::runExecChild, stack.top(), kFlags | CLONE_PIDFD, &plan, &pidfd);
  if (pid < 0 && errno == EINVAL) {
    pid = kCloneEntry(detail::runExecChild, stack.top(), kFlags, &plan);
    if (pid > 0) pidfd = pidfdOpen(pid);
  }
  return pid;
}

// Reaps a child that ended before it executed, so that it does not linger
// as a zombie; returns its wait status, or nullopt when it was not ours to
// reap (a SIGCHLD ignored by this process has the kernel reap it).
std::optional<int> reapUnexecuted(pid_t pid) {
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (reaped != pid) return std::nullopt;
  return status;
}

struct Spawned {
  pid_t pid;
  UniqueFd pidfd;
};

// Whether the child `pid` has ended, without reaping it; true too when it
// cannot be waited for (a SIGCHLD ignored by this process has the kernel
// reap it).
bool endedUnreaped(pid_t pid) {
  siginfo_t info{};
  int result;
  while ((result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) != 0 &&
         errno == EINTR) {
  }
  return result != 0 || info.si_pid == pid;
}

// The child's report once it has executed or ended. The clone returns only
// then, so the report is final at once; but an emulator such as valgrind
// runs the clone as a fork and returns while the child is still on its way,
// and the report then comes through the shared mapping. A child that has
// reached its exec counts as started there, as the exec's own failure can
// then only show as the child's status 127.
int awaitExecOutcome(const int* report, pid_t pid, int pidfd) {
  int outcome;
  while ((outcome = __atomic_load_n(report, __ATOMIC_ACQUIRE)) == detail::kExecNotReached &&
         !endedUnreaped(pid)) {
    pollfd ended{pidfd, POLLIN, 0};
    if (pidfd < 0 || ::poll(&ended, 1, 1) < 0) ::usleep(1000);
  }
  return outcome;
}

// Starts the child that `plan` describes and returns once it has executed.
// A failed step before or in the exec is the error, with its errno; a child
// that ended before it got to exec (killed, say) is an error too, reaped.
Result<Spawned> spawnChild(detail::ExecPlan& plan, const std::string& path) {
  Result<ChildStack> stack = ChildStack::map();
  if (!stack) return Error::wrap("fork/exec " + path + ": ", std::move(stack).error());
  plan.outcome = stack->report();
  *plan.outcome = detail::kExecNotReached;
  int pidfd = -1;
  const pid_t pid = cloneChild(plan, *stack, pidfd);
  if (pid < 0) {
    const int error = errno;
    return Error::fromErrno(error, "fork/exec " + path);
  }
  // From here the child has executed or ended, and `plan` is ours again:
  // clone returns to this thread only then.
  Spawned spawned{pid, UniqueFd(pidfd)};
  const int outcome = awaitExecOutcome(plan.outcome, pid, spawned.pidfd.get());
  if (outcome == 0) return spawned;
  const std::optional<int> status = reapUnexecuted(pid);
  if (outcome > 0) return Error::fromErrno(outcome, "fork/exec " + path);
  return Error("fork/exec " + path + ": ended before exec" +
               (status ? " (" + describeWaitStatus(*status) + ")" : std::string()));
}

// Overwrites the bytes of `entries`, their spare capacity included.
void wipe(std::vector<std::string>& entries) {
  for (std::string& entry : entries) {
    entry.resize(entry.capacity());  // so the spare capacity is cleared too
    ::explicit_bzero(entry.data(), entry.size());
  }
}

// What a child executes: the resolved path, the arguments (argv[0] as given
// first) and the environment entries, which may carry decrypted secrets and
// are wiped before their memory is freed.
struct ExecImage {
  ExecImage() = default;
  ExecImage(ExecImage&&) = default;
  ExecImage& operator=(ExecImage&&) = delete;
  ~ExecImage() { wipe(environment); }

  std::string path;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
};

// Resolves the program and takes the command's arguments and environment,
// refusing a NUL byte in any of them.
Result<ExecImage> prepareExec(Command& command) {
  ExecImage image;
  image.environment = command.environment ? std::move(*command.environment) : currentEnvironment();
  for (const std::string& entry : image.environment) {
    if (entry.find('\0') != std::string::npos) {
      return Error::withErrno(EINVAL, "exec: environment variable contains NUL");
    }
  }
  image.path = command.program;
  if (command.programDescriptor < 0 && command.program.find('/') == std::string::npos) {
    std::string searchPath;
    if (command.searchPath) {
      searchPath = *command.searchPath;
    } else if (const char* inherited = std::getenv("PATH")) {
      searchPath = inherited;
    }
    Result<std::string> found = lookPath(command.program, searchPath, command.refuseRelativePathMatch);
    if (!found) return std::move(found).error();
    image.path = std::move(found.value());
  }
  image.arguments.reserve(command.args.size() + 1);
  image.arguments.push_back(command.program);
  for (std::string& argument : command.args) image.arguments.push_back(std::move(argument));
  for (const std::string& text : image.arguments) {
    if (text.find('\0') != std::string::npos) return Error::fromErrno(EINVAL, "fork/exec " + image.path);
  }
  if (image.path.find('\0') != std::string::npos) return Error::fromErrno(EINVAL, "fork/exec " + image.path);
  return image;
}

// The NULL-terminated array of `texts`, for execve; valid while they are.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// What becomes the child's descriptors 0 to 2, and the ends of its pipes
// that stay with this process.
struct Wiring {
  int stdioFds[3] = {0, 1, 2};
  std::vector<UniqueFd> childSide;  // to close once the child has executed
  UniqueFd nullDevice;
  UniqueFd stdinEnd, stdoutEnd, stderrEnd;
};

// One standard descriptor of the child as `request` asks, pipes from `env`.
Status wireOne(int target, const Stdio& request, const std::string& path, Env& env, Wiring& wiring) {
  switch (request.mode) {
    case Stdio::Mode::inherit:
      wiring.stdioFds[target] = target;
      return {};
    case Stdio::Mode::nullDevice:
      if (!wiring.nullDevice.valid()) {
        wiring.nullDevice.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!wiring.nullDevice.valid()) return Error::fromErrno(errno, "open /dev/null");
      }
      wiring.stdioFds[target] = wiring.nullDevice.get();
      return {};
    case Stdio::Mode::pipe: {
      Result<Pipe> made = env.pipe(0);
      if (!made) return std::move(made).error();
      UniqueFd& childEnd = target == 0 ? made->read : made->write;
      UniqueFd& ourEnd = target == 0 ? made->write : made->read;
      wiring.stdioFds[target] = childEnd.get();
      wiring.childSide.push_back(std::move(childEnd));
      (target == 0 ? wiring.stdinEnd : target == 1 ? wiring.stdoutEnd : wiring.stderrEnd) = std::move(ourEnd);
      return {};
    }
    case Stdio::Mode::fd:
      if (request.fd < 0) return Error::fromErrno(EBADF, "fork/exec " + path);
      wiring.stdioFds[target] = request.fd;
      return {};
    case Stdio::Mode::sameAsStdout:
      if (target != 2) return Error("exec: only stderr can share stdout's destination");
      wiring.stdioFds[2] = wiring.stdioFds[1];
      return {};
  }
  return Error("exec: unknown standard descriptor request");
}

Result<Wiring> wireDescriptors(const Command& command, const std::string& path, Env& env) {
  Wiring wiring;
  const Stdio* requests[3] = {&command.in, &command.out, &command.err};
  for (int target = 0; target < 3; ++target) {
    if (Status wired = wireOne(target, *requests[target], path, env, wiring); !wired) {
      return std::move(wired).error();
    }
  }
  return wiring;
}

// Command::keepDescriptors above 2, and the program's descriptor, which
// must last until the exec, ascending and each once.
std::vector<int> keptDescriptors(const Command& command) {
  std::vector<int> keep;
  if (!command.keepDescriptors) return keep;
  for (int fd : *command.keepDescriptors) {
    if (fd > 2) keep.push_back(fd);
  }
  if (command.programDescriptor > 2) keep.push_back(command.programDescriptor);
  std::sort(keep.begin(), keep.end());
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
  return keep;
}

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
  // A pidfd without the call that signals through it (valgrind, a seccomp
  // filter older than the call): by PID then, which is as safe while we
  // hold the lock that reaping takes.
  if (result != 0 && errno == ENOSYS && pidfd_.valid()) result = ::kill(pid_, signal);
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

// Everything a prepared start holds until its spawn: the child's image and
// descriptors, and the plan that points into them.
struct PreparedStart::State {
  State(ExecImage preparedImage, Wiring preparedWiring)
      : image(std::move(preparedImage)), wiring(std::move(preparedWiring)) {}
  ExecImage image;
  Wiring wiring;
  std::vector<int> keep;
  std::vector<char*> argv, envp;
  std::unique_ptr<Child> child;
  detail::ExecPlan plan{};
};

PreparedStart::~PreparedStart() = default;

Result<std::unique_ptr<PreparedStart>> prepareStart(Command command, Env& env) {
  Result<ExecImage> image = prepareExec(command);
  if (!image) return std::move(image).error();
  // 0 to 2 become the child's standard descriptors before its exec.
  if (command.programDescriptor >= 0 && command.programDescriptor <= 2) {
    return Error::fromErrno(EBADF, "fork/exec " + image->path);
  }
  Result<Wiring> wiring = wireDescriptors(command, image->path, env);
  if (!wiring) return std::move(wiring).error();
  std::unique_ptr<PreparedStart> prepared(new PreparedStart());
  prepared->state_ = std::make_unique<PreparedStart::State>(std::move(image).value(), std::move(wiring).value());
  PreparedStart::State& state = *prepared->state_;
  const std::string& path = state.image.path;
  state.keep = keptDescriptors(command);
  state.argv = pointersTo(state.image.arguments);
  state.envp = pointersTo(state.image.environment);
  // Made before the child starts: nothing may fail for want of memory once it runs.
  state.child = std::unique_ptr<Child>(new Child());

  state.plan = detail::ExecPlan{.path = path.c_str(),
                                .programFd = command.programDescriptor,
                                .argv = state.argv.data(),
                                .envp = state.envp.data(),
                                .stdioFds = {state.wiring.stdioFds[0], state.wiring.stdioFds[1],
                                             state.wiring.stdioFds[2]},
                                .parentPid = ::getpid(),
                                .setOpenFilesLimit = false,
                                .openFilesLimit = {},
                                .closeOthers = command.keepDescriptors.has_value(),
                                .keep = state.keep.data(),
                                .keepCount = state.keep.size(),
                                .outcome = nullptr};
  if (command.openFilesSoftLimit) {
    if (::getrlimit(RLIMIT_NOFILE, &state.plan.openFilesLimit) != 0) {
      return Error::fromErrno(errno, "fork/exec " + path);
    }
    state.plan.openFilesLimit.rlim_cur = *command.openFilesSoftLimit;
    state.plan.setOpenFilesLimit = true;
  }
  return prepared;
}

Result<std::unique_ptr<Child>> PreparedStart::spawn() {
  if (!state_->child) return Error("fork/exec " + state_->image.path + ": started already");
  State& state = *state_;
  Result<Spawned> spawned = spawnChild(state.plan, state.image.path);
  // The child has its copies of the pipe ends meant for it, or there is no child.
  for (UniqueFd& end : state.wiring.childSide) end.reset();
  if (!spawned) return std::move(spawned).error();
  Child& child = *state.child;
  child.pid_ = spawned->pid;
  // Without a pidfd (old kernel) signals go by PID, which stays safe because
  // reaping and signalling exclude each other.
  child.pidfd_ = std::move(spawned->pidfd);
  child.stdin_ = std::move(state.wiring.stdinEnd);
  child.stdout_ = std::move(state.wiring.stdoutEnd);
  child.stderr_ = std::move(state.wiring.stderrEnd);
  return std::move(state.child);
}

Result<std::unique_ptr<Child>> start(Command command, Env& env) {
  Result<std::unique_ptr<PreparedStart>> prepared = prepareStart(std::move(command), env);
  if (!prepared) return std::move(prepared).error();
  return prepared.value()->spawn();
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

void ignoreWriteSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace common
