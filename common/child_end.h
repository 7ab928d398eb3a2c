#pragma once

#include "common/child.h"

namespace common {

// Whether `child` has ended, for a caller that waits for it in an event loop
// (woken by SIGCHLD) rather than in Child::wait. Never blocks and never
// reaps the child itself, whose status stays for Child::wait, which then
// returns at once. With Adopted::reap, every other child of this process
// that has ended is reaped on the way. Also true when there is nothing left
// to wait for: Child::wait then says why.
bool childHasEnded(const Child& child, Adopted adopted) noexcept;

}  // namespace common
