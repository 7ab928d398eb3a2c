#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "common/clock.h"
#include "common/event_loop.h"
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

  // Receiving side: takes every ping that waits, in order, and for each runs
  // `taken` and then settles it as taken. Never blocks; returns how many it
  // took.
  int takeWaiting(const std::function<void()>& taken);

  // `waiter` is notified of every offer (Subscription).
  void subscribe(common::Notifiable& waiter) { offers_.subscribe(waiter); }
  void unsubscribe(common::Notifiable& waiter) { offers_.unsubscribe(waiter); }

 private:
  using Settle = std::function<void(bool taken)>;
  // The queue only carries offers, so it needs no bound beyond the number
  // of waiting pings.
  common::Channel<std::shared_ptr<Settle>> offers_{std::numeric_limits<std::size_t>::max()};
};

// The idle watcher, a task of the session's event loop. With `idle` of at
// least a nanosecond, cancels `ctx` when no ping arrives for `idle` by
// `clock`; every ping restarts the full duration. Without a limit it still
// takes pings, so their handlers never wait long. It ends once it has
// cancelled or `ctx` is done, closing `pings`; destroying it closes them too.
//
// The loop must be told of every offer and of the cancellation: subscribe
// it to `pings` and to `ctx.done()`.
class Watcher final : public common::EventLoop::Task {
 public:
  // Starts the watch now: logs "Starting watcher ..." and sets the first
  // deadline.
  Watcher(common::CancelContext& ctx, Logger& logger, Logger& debug, PingQueue& pings,
          std::chrono::nanoseconds idle, const common::Clock& clock);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  void step(common::Clock::time_point now) noexcept override;
  std::optional<common::Clock::time_point> deadline() const noexcept override;

  bool ended() const noexcept { return ended_; }

 private:
  void watch(common::Clock::time_point now);
  void end() noexcept;

  common::CancelContext& ctx_;
  Logger& logger_;
  Logger& debug_;
  PingQueue& pings_;
  const std::chrono::nanoseconds idle_;
  const common::Clock& clock_;
  const bool limited_;
  std::optional<common::Clock::time_point> deadline_;  // nullopt: no limit, or beyond the clock
  bool ended_ = false;
};

}  // namespace tavo_session
