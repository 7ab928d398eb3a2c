// Starting /bin/true and waiting for it, from a parent shaped like a running
// session (about 7 MiB resident, a few idle threads), three ways side by side
// in one run:
//   - CommonStart: common::start, whose child shares the parent's memory
//     until it executes (clone with CLONE_VM|CLONE_VFORK);
//   - ForkStart: the same child set-up after a fork, which copies the
//     parent's page tables, with the exec's errno sent back over a
//     close-on-exec pipe and a pidfd opened after (how common::start
//     worked before);
//   - PosixSpawn: glibc's posix_spawn with default dispositions and an empty
//     mask, for reference (it cannot set the parent-death signal or a limit).
// BENCH_RESIDENT_MIB (default 7) sets the parent's resident size and
// BENCH_THREADS (default 4) its idle threads besides the main one.
// Compare the rows with each other; absolute times depend on the machine.
// Run: build the target (Release), then ./child_start_bench
// [--benchmark_repetitions=N].

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/child.h"

extern char** environ;

namespace {

char kTrue[] = "/bin/true";

long residentBytes() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

std::size_t setting(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? static_cast<std::size_t>(std::strtoul(text, nullptr, 10)) : fallback;
}

// The parent's shape: memory touched until it is this resident, and threads
// that wait for the end of the run.
class SessionShapedParent {
 public:
  SessionShapedParent() {
    const long target = static_cast<long>(setting("BENCH_RESIDENT_MIB", 7)) << 20;
    while (residentBytes() < target) {
      ballast_.emplace_back(64 * 1024, 'b');
    }
    for (std::size_t i = setting("BENCH_THREADS", 4); i > 0; --i) {
      threads_.emplace_back([this] {
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [this] { return end_; });
      });
    }
  }
  ~SessionShapedParent() {
    {
      std::lock_guard lock(mutex_);
      end_ = true;
    }
    ended_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  std::vector<std::string> ballast_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool end_ = false;
  std::vector<std::thread> threads_;
};

void commonStart(benchmark::State& state) {
  for (auto _ : state) {
    common::Command command;
    command.program = kTrue;
    auto started = common::start(std::move(command));
    if (!started || !(*started)->wait().ok()) state.SkipWithError("start or wait failed");
  }
}

// The child's work before its exec, as common::start does it.
[[noreturn]] void forkedChild(pid_t parent, int report) {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &defaults, nullptr);
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::raise(SIGKILL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  char* argv[] = {kTrue, nullptr};
  ::execve(kTrue, argv, environ);
  const int error = errno;
  if (::write(report, &error, sizeof error) < 0) ::_exit(126);
  ::_exit(127);
}

void forkStart(benchmark::State& state) {
  for (auto _ : state) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) state.SkipWithError("pipe2");
    const pid_t parent = ::getpid();
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) forkedChild(parent, report[1]);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(report[1]);
    int error = 0;
    const ssize_t got = ::read(report[0], &error, sizeof error);
    ::close(report[0]);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (pidfd >= 0) ::close(pidfd);
    if (pid < 0 || got != 0 || status != 0) state.SkipWithError("fork start failed");
  }
}

void posixSpawn(benchmark::State& state) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {kTrue, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, kTrue, nullptr, &attributes, argv, environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || status != 0) {
      state.SkipWithError("posix_spawn failed");
    }
  }
  posix_spawnattr_destroy(&attributes);
}

}  // namespace

int main(int argc, char** argv) {
  SessionShapedParent parent;
  benchmark::AddCustomContext("parent_resident_kib", std::to_string(residentBytes() / 1024));
  benchmark::AddCustomContext("parent_threads", std::to_string(setting("BENCH_THREADS", 4) + 1));
  benchmark::RegisterBenchmark("CommonStart", commonStart)->UseRealTime()->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("ForkStart", forkStart)->UseRealTime()->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("PosixSpawn", posixSpawn)->UseRealTime()->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
