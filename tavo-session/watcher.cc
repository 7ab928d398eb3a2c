#include "tavo-session/watcher.h"

#include <optional>

#include "common/saturating_time.h"

namespace tavo_session {

void PingQueue::offer(const common::CancelContext& ctx, std::function<void(bool taken)> settled) {
  auto offer = std::make_shared<Settle>(std::move(settled));
  if (ctx.cancelled() || !offers_.trySend(offer)) (*offer)(false);
}

void PingQueue::close() {
  offers_.close();
  // After the close no offer gets in, so this drains every one for good.
  while (auto offer = offers_.tryReceive()) (**offer)(false);
}

common::SelectCase PingQueue::onPing(std::function<void()> taken) {
  return common::onReceive(offers_, [taken = std::move(taken)](
                                        std::optional<std::shared_ptr<Settle>> offer) {
    if (!offer) return;
    taken();
    (**offer)(true);
  });
}

void watcher(common::CancelContext& ctx, Logger& logger, Logger& debug, PingQueue& pings,
             std::chrono::nanoseconds idle) {
  debug.Printf("Starting watcher ...");
  // A limit so long that the deadline lies beyond the clock means no timer.
  const bool limited = idle >= std::chrono::nanoseconds(1);
  std::optional<common::Clock::time_point> deadline;
  if (limited) deadline = common::deadlineAfter(common::Clock::now(), idle);

  // Every ping passes through this one thread, so it waits with one
  // long-lived waiter subscribed once to both sources, instead of a select
  // that subscribes and unsubscribes on every turn.
  // The reset is logged before the ping is settled, so its answer never
  // overtakes the log line.
  common::SelectCase done = common::onClosed(ctx.done());
  common::SelectCase ping = pings.onPing([&] {
    debug.Printf("Reset ping idle duration timer");
    if (limited) deadline = common::deadlineAfter(common::Clock::now(), idle);
  });
  common::detail::Waiter waiter;
  done.attach(&waiter);
  ping.attach(&waiter);
  bool expired = false;
  for (;;) {
    if (auto leave = done.poll()) break;
    if (auto take = ping.poll()) {
      take();
      continue;
    }
    if (!waiter.wait(deadline)) {
      expired = true;
      break;
    }
  }
  ping.detach(&waiter);
  done.detach(&waiter);
  pings.close();

  if (expired) {
    logger.Printf("Canceling subprocess after ping idle duration exceeded ...");
    ctx.cancel();
    return;
  }
  debug.Printf("Stopping watcher due to cancel");
}

}  // namespace tavo_session
