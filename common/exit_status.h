#pragma once

namespace common {

// The exit status that all three programs pass on for a child: its exit code
// when it exited, 128 + N when signal N killed it, -1 for anything else.
int exitStatusFromWaitStatus(int waitStatus) noexcept;

}  // namespace common
