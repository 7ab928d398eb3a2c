#include "common/child_end.h"

#include <sys/wait.h>

#include <cerrno>

namespace common {

bool childHasEnded(const Child& child, Adopted adopted) noexcept {
  const bool reap = adopted == Adopted::reap;
  for (;;) {
    siginfo_t info{};
    // Our own child's PID stays ours until we reap it, so looking it up by
    // number cannot meet a stranger.
    if (::waitid(reap ? P_ALL : P_PID, reap ? 0 : static_cast<id_t>(child.pid()), &info,
                 WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (info.si_pid == 0) return false;
    if (info.si_pid == child.pid()) return true;
    siginfo_t reaped{};
    while (::waitid(P_PID, static_cast<id_t>(info.si_pid), &reaped, WEXITED | WNOHANG) != 0 &&
           errno == EINTR) {
    }
  }
}

}  // namespace common
