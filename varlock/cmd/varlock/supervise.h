#pragma once

#include "common/child.h"
#include "common/error.h"
#include "varlock/cmd/varlock/log.h"
#include "common/signal_subscription.h"
#include "varlock/cmd/varlock/signals.h"
#include "varlock/cmd/varlock/stdin_feeder.h"

namespace varlock {

// Everything the launcher does beside its started child, on the calling
// thread, in one poll over the signalfd and the child's input pipe: each
// SIGINT and SIGTERM taken from `signals` goes to the child (see `signals`),
// `feeder` writes the record's text whenever the pipe has room, and each
// SIGCHLD looks whether the child has ended, reaping on the way, with
// Adopted::reap, the orphans handed to this process. Once the child has
// ended: stops the feeder, reaps the child, and forwards (and so logs) the
// signals taken meanwhile. Returns Child::wait's result.
//
// It asks for nothing that can be refused: when poll itself fails (no
// kernel memory, a descriptor limit lowered below what the launcher holds),
// it looks at everything every few milliseconds instead.
common::Status superviseChild(common::Child& child, common::SignalSubscription& signals, StdinFeeder& feeder,
                              common::Adopted adopted, const Logger& logger);

}  // namespace varlock
