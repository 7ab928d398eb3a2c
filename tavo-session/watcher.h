#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

#include "common/sync.h"
#include "tavo-session/session_logger.h"

namespace tavo_session {

// `pings`: the hand-over from the ping handlers to the idle watcher. A send
// returns only once the watcher has taken the ping, or refuses once the
// session is being ended; a ping is either taken (and counted by its
// handler) or refused, never both. Thread-safe.
class PingQueue {
 public:
  // Sending side. Blocks until the watcher takes the ping (true) or `ctx`
  // is done first (false).
  bool send(const common::CancelContext& ctx);

  // Receiving side, for `common::select`: ready when a ping waits; when
  // chosen, takes it and runs `taken` if the ping was still on offer (its
  // sender may have given up at that very moment).
  common::SelectCase onPing(std::function<void()> taken);

 private:
  // Each waiting sender offers a ticket; whichever side settles it first
  // (the watcher taking it, the sender withdrawing it) decides the outcome.
  struct Ticket {
    enum : int { offered, taken, withdrawn };
    std::atomic<int> state{offered};
    common::detail::Waiter waiter;  // the sender's; woken when the watcher takes it
  };
  // The queue only carries offers; the hand-over itself is the ticket, so
  // the queue needs no bound beyond the number of waiting senders.
  common::Channel<std::shared_ptr<Ticket>> offers_{std::numeric_limits<std::size_t>::max()};
};

// The idle watcher task. With `idle` of at least a nanosecond, cancels `ctx`
// when no ping arrives for `idle`; every ping restarts the full duration.
// Without a limit it still takes pings, so their handlers never wait long.
// Returns once it has cancelled or `ctx` is done.
void watcher(common::CancelContext& ctx, Logger& logger, Logger& debug, PingQueue& pings,
             std::chrono::nanoseconds idle);

}  // namespace tavo_session
