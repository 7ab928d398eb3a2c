#pragma once

// What a new child runs between its creation and its exec. Internal to
// common::start (child.cc); no other code includes this.

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>

namespace common::detail {

// `*ExecPlan::outcome` until the child gets as far as calling execve.
inline constexpr int kExecNotReached = -1;

// Everything the child needs, prepared by the parent before the child
// exists. The child shares the parent's memory until it executes, so it only
// reads this, and writes `*outcome` for the parent to find once the child
// has executed or ended.
struct ExecPlan {
  const char* path;
  int programFd;  // at or above 0: executed through execveat, `path` unused
  char* const* argv;
  char* const* envp;
  int stdioFds[3];  // what becomes descriptor 0, 1, 2
  pid_t parentPid;  // this process, taken before the child was created
  bool setOpenFilesLimit;
  rlimit openFilesLimit;
  // With closeOthers, every descriptor from 3 up but those of `keep`
  // (ascending, all above 2) is closed before exec.
  bool closeOthers;
  const int* keep;
  std::size_t keepCount;
  // kExecNotReached until the child calls execve, then 0; the errno of the
  // step that failed when one did (the exec included). In a shared mapping,
  // so that it reaches the parent even where the child gets a copy of the
  // parent's memory instead (an emulator that runs the clone as a fork).
  int* outcome;
};

// The child's entry point, for clone(2) with CLONE_VM|CLONE_VFORK and every
// signal blocked: resets every signal disposition to the default, sets SIGKILL
// as the parent-death signal (and kills itself when the parent is already
// gone), sets up descriptors 0 to 2, the descriptor limit and the descriptors
// to close, clears the signal mask and executes; on a failure it records the
// errno in `*outcome` and exits with status 127. `plan` is an ExecPlan.
//
// It runs on a small stack of its own, in the parent's memory, beside the
// parent's other threads: it allocates nothing, takes no lock and makes every
// system call directly, since a sanitizer's wrapper of a libc call would
// change the parent's own bookkeeping.
int runExecChild(void* plan);

}  // namespace common::detail
