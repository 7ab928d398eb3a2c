#include "common/child_exec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

// This file is built without sanitizer instrumentation (common/CMakeLists.txt):
// its code runs in a child that borrows the parent's memory and even the
// calling thread's thread-local storage, where a sanitizer's bookkeeping
// would record the child's work as the parent's. For the same reason every
// system call below goes through syscall(2), which no sanitizer wraps, and
// nothing here allocates, locks or copies a structure with memcpy.

namespace common::detail {
namespace {

static_assert(sizeof(rlimit) == 2 * sizeof(std::uint64_t), "prlimit64 takes this rlimit as is");

// The kernel's signal set: one bit per signal, 64 signals.
using KernelSigset = std::uint64_t;

long call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  return ::syscall(number, a, b, c, d, e);
}

template <typename T>
long address(T* pointer) {
  return reinterpret_cast<long>(pointer);
}

// Dispositions survive exec when ignored, and a handler of the parent would
// run on the child's stack in the parent's memory; the child starts from the
// defaults whatever the parent set.
void resetSignalDispositions() {
  // The kernel's sigaction record for SIG_DFL, without flags and with an
  // empty mask, is all zeros on every architecture; this one is longer than
  // any of them.
  static const unsigned long kDefaultAction[8] = {};
  for (long signal = 1; signal <= 64; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    call(SYS_rt_sigaction, signal, address(kDefaultAction), 0, sizeof(KernelSigset));
  }
}

// The kernel sends the parent-death signal when the thread that created the
// child ends. If the parent died between the clone and this prctl, the signal
// will never come; the re-parenting shows in the parent PID, compared with
// the one the parent took before the clone, so the child finishes the job.
void dieWithParent(pid_t parentPid) {
  call(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  if (call(SYS_getppid) != parentPid) {
    call(SYS_kill, call(SYS_getpid), SIGKILL);
    call(SYS_exit_group, 127);
  }
}

// Puts each source descriptor in place as 0, 1 or 2; returns 0 or the errno.
int wireStandardDescriptors(const int (&planned)[3]) {
  int fds[3] = {planned[0], planned[1], planned[2]};
  // Every source is moved out of 0..2 first, so that setting up one standard
  // descriptor cannot overwrite the source of another.
  for (int target = 0; target < 3; ++target) {
    const int source = fds[target];
    if (source < 0 || source >= 3 || source == target) continue;
    const long moved = call(SYS_fcntl, source, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return errno;
    // The same source may serve several targets (combined output).
    for (int other = target; other < 3; ++other) {
      if (fds[other] == source) fds[other] = static_cast<int>(moved);
    }
  }
  for (int target = 0; target < 3; ++target) {
    const int source = fds[target];
    if (source == target) {
      // Inherited as is: only make sure exec keeps it (a closed one stays closed).
      const long flags = call(SYS_fcntl, target, F_GETFD);
      if (flags >= 0 && (flags & FD_CLOEXEC) != 0) call(SYS_fcntl, target, F_SETFD, flags & ~FD_CLOEXEC);
    } else if (call(SYS_dup3, source, target, 0) < 0) {
      return errno;
    }
  }
  return 0;
}

// Closes every descriptor from 3 up except those of `keep` (ascending, each
// above 2).
void closeAllBut(const int* keep, std::size_t keepCount) {
  unsigned long next = 3;
  for (std::size_t i = 0; i < keepCount; ++i) {
    const auto kept = static_cast<unsigned long>(keep[i]);
    if (kept < next) continue;
    if (kept > next) call(SYS_close_range, static_cast<long>(next), static_cast<long>(kept - 1), 0);
    next = kept + 1;
  }
  call(SYS_close_range, static_cast<long>(next), static_cast<long>(~0U), 0);
}

// Returns 0 once the child is ready to execute, or the errno of the step
// that failed.
int prepareChild(ExecPlan& plan) {
  resetSignalDispositions();
  dieWithParent(plan.parentPid);
  if (const int error = wireStandardDescriptors(plan.stdioFds); error != 0) return error;
  if (plan.setOpenFilesLimit &&
      call(SYS_prlimit64, 0, RLIMIT_NOFILE, address(&plan.openFilesLimit), 0) != 0) {
    return errno;
  }
  if (plan.closeOthers) closeAllBut(plan.keep, plan.keepCount);
  return 0;
}

}  // namespace

int runExecChild(void* argument) {
  ExecPlan& plan = *static_cast<ExecPlan*>(argument);
  int error = prepareChild(plan);
  if (error == 0) {
    const KernelSigset none = 0;
    call(SYS_rt_sigprocmask, SIG_SETMASK, address(&none), 0, sizeof none);
    __atomic_store_n(plan.outcome, 0, __ATOMIC_RELEASE);
    if (plan.programFd >= 0) {
      call(SYS_execveat, plan.programFd, address(""), address(plan.argv), address(plan.envp),
           AT_EMPTY_PATH);
    } else {
      call(SYS_execve, address(plan.path), address(plan.argv), address(plan.envp));
    }
    error = errno;
  }
  __atomic_store_n(plan.outcome, error, __ATOMIC_RELEASE);
  call(SYS_exit_group, 127);
  return 127;
}

}  // namespace common::detail
