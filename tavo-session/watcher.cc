#include "tavo-session/watcher.h"

#include <optional>

#include "common/saturating_time.h"

namespace tavo_session {

namespace {

// Settling answers the ping, which takes memory. When it fails, the settle
// function is dropped all the same, and with it the handler's writer, which
// the HTTP layer then answers on its own: the request never waits for ever,
// and the queue goes on with the next offer.
void settle(const std::shared_ptr<std::function<void(bool)>>& offer, bool taken) noexcept {
  try {
    (*offer)(taken);
  } catch (...) {
  }
}

}  // namespace

void PingQueue::offer(const common::CancelContext& ctx, std::function<void(bool taken)> settled) {
  auto offer = std::make_shared<Settle>(std::move(settled));
  if (ctx.cancelled() || !offers_.trySend(offer)) settle(offer, false);
}

void PingQueue::close() noexcept {
  offers_.close();
  // After the close no offer gets in, so this drains every one for good.
  while (auto offer = offers_.tryReceive()) settle(*offer, false);
}

common::SelectCase PingQueue::onPing(std::function<void()> taken) {
  return common::onReceive(offers_, [taken = std::move(taken)](
                                        std::optional<std::shared_ptr<Settle>> offer) {
    if (!offer) return;
    taken();
    settle(*offer, true);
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
  // However the loop ends, a failure included, the waiter leaves the
  // sources it joined before it goes, and no ping waits for a watcher that
  // is gone.
  struct Subscription {
    common::SelectCase& done;
    common::SelectCase& ping;
    common::detail::Waiter& waiter;
    PingQueue& pings;
    bool doneAttached = false;
    bool pingAttached = false;
    ~Subscription() {
      if (pingAttached) ping.detach(&waiter);
      if (doneAttached) done.detach(&waiter);
      pings.close();
    }
  };
  bool expired = false;
  {
    Subscription subscription{done, ping, waiter, pings};
    done.attach(&waiter);
    subscription.doneAttached = true;
    ping.attach(&waiter);
    subscription.pingAttached = true;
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
  }

  if (expired) {
    logger.Printf("Canceling subprocess after ping idle duration exceeded ...");
    ctx.cancel();
    return;
  }
  debug.Printf("Stopping watcher due to cancel");
}

}  // namespace tavo_session
