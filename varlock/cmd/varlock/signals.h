#pragma once

#include <signal.h>

#include "common/child.h"
#include "varlock/cmd/varlock/log.h"

namespace varlock {

// Sends `signal` to the child: SIGINT stays SIGINT, SIGTERM stays SIGTERM.
// When the delivery fails (typically because the child has ended), logs
// "Unable to signal process %d: %s" and changes nothing else: whether and
// how the child ends is its own affair.
void signals(int signal, common::Child& child, const Logger& logger) noexcept;

}  // namespace varlock
