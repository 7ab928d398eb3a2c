#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

#include "common/sync.h"
#include "tavo-session/session_logger.h"

namespace tavo_session {

// `pings`: the hand-over from the ping handlers to the idle watcher. An offer
// never blocks: it is settled later, exactly once, as taken (by the watcher)
// or refused (the session is being ended), so a waiting ping holds no
// thread. A ping is either taken (and counted by its handler) or refused,
// never both. Thread-safe.
class PingQueue {
 public:
  // Sending side. `settled(true)` runs on the watcher's thread once it has
  // taken the ping; `settled(false)` runs at once when `ctx` is done or the
  // queue is closed, or later on the thread that closes the queue.
  void offer(const common::CancelContext& ctx, std::function<void(bool taken)> settled);

  // Refuses every waiting and every later offer. The watcher closes the
  // queue as it ends, so a ping never waits for a watcher that is gone.
  void close() noexcept;

  // Receiving side, for `common::select`: ready when a ping waits; when
  // chosen, takes it, runs `taken`, then settles the ping as taken.
  common::SelectCase onPing(std::function<void()> taken);

 private:
  using Settle = std::function<void(bool taken)>;
  // The queue only carries offers, so it needs no bound beyond the number
  // of waiting pings.
  common::Channel<std::shared_ptr<Settle>> offers_{std::numeric_limits<std::size_t>::max()};
};

// The idle watcher task. With `idle` of at least a nanosecond, cancels `ctx`
// when no ping arrives for `idle`; every ping restarts the full duration.
// Without a limit it still takes pings, so their handlers never wait long.
// Returns once it has cancelled or `ctx` is done, after closing `pings`.
void watcher(common::CancelContext& ctx, Logger& logger, Logger& debug, PingQueue& pings,
             std::chrono::nanoseconds idle);

}  // namespace tavo_session
