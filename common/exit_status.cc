/*
 * Turns a waitpid status into a shell-style code: the exit code, 128 plus the signal number, or
 * -1.
 */
#include "common/exit_status.h"

#include <sys/wait.h>

namespace common {

int exitStatusFromWaitStatus(int waitStatus) noexcept {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

}  // namespace common
