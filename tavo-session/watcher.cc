#include "tavo-session/watcher.h"

#include <optional>

#include "common/saturating_time.h"

namespace tavo_session {

bool PingQueue::send(const common::CancelContext& ctx) {
  auto ticket = std::make_shared<Ticket>();
  common::SelectCase done = common::onClosed(ctx.done());
  done.attach(&ticket->waiter);
  offers_.trySend(ticket);
  while (ticket->state.load() == Ticket::offered && !done.poll()) ticket->waiter.wait(std::nullopt);
  done.detach(&ticket->waiter);
  int expected = Ticket::offered;
  if (ticket->state.compare_exchange_strong(expected, Ticket::withdrawn)) return false;
  return expected == Ticket::taken;
}

common::SelectCase PingQueue::onPing(std::function<void()> taken) {
  return common::onReceive(offers_, [taken = std::move(taken)](
                                        std::optional<std::shared_ptr<Ticket>> ticket) {
    if (!ticket) return;
    int expected = Ticket::offered;
    if (!(*ticket)->state.compare_exchange_strong(expected, Ticket::taken)) return;
    (*ticket)->waiter.notify();
    taken();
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
  bool pinged = false;
  common::SelectCase done = common::onClosed(ctx.done());
  common::SelectCase ping = pings.onPing([&pinged] { pinged = true; });
  common::detail::Waiter waiter;
  done.attach(&waiter);
  ping.attach(&waiter);
  bool expired = false;
  for (;;) {
    if (auto leave = done.poll()) break;
    if (auto take = ping.poll()) {
      pinged = false;
      take();
      if (pinged) {
        debug.Printf("Reset ping idle duration timer");
        if (limited) deadline = common::deadlineAfter(common::Clock::now(), idle);
      }
      continue;
    }
    if (!waiter.wait(deadline)) {
      expired = true;
      break;
    }
  }
  ping.detach(&waiter);
  done.detach(&waiter);

  if (expired) {
    logger.Printf("Canceling subprocess after ping idle duration exceeded ...");
    ctx.cancel();
    return;
  }
  debug.Printf("Stopping watcher due to cancel");
}

}  // namespace tavo_session
