#include "tavo-session/watcher.h"

#include <optional>

namespace tavo_session {

bool PingQueue::send(const common::CancelContext& ctx) {
  auto ticket = std::make_shared<Ticket>();
  offers_.trySend(ticket);
  common::select({common::onClosed(ticket->settled), common::onClosed(ctx.done())});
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
    (*ticket)->settled.close();
    taken();
  });
}

void watcher(common::CancelContext& ctx, Logger& logger, Logger& debug, PingQueue& pings,
             std::chrono::nanoseconds idle) {
  debug.Printf("Starting watcher ...");
  std::optional<common::Clock::time_point> deadline;
  if (idle >= std::chrono::nanoseconds(1)) deadline = common::Clock::now() + idle;
  for (;;) {
    bool pinged = false;
    int chosen = common::select(
        {common::onClosed(ctx.done()), pings.onPing([&pinged] { pinged = true; })}, deadline);
    if (chosen < 0) {
      logger.Printf("Canceling subprocess after ping idle duration exceeded ...");
      ctx.cancel();
      return;
    }
    if (chosen == 0) break;
    if (pinged) {
      debug.Printf("Reset ping idle duration timer");
      if (deadline) deadline = common::Clock::now() + idle;
    }
  }
  debug.Printf("Stopping watcher due to cancel");
}

}  // namespace tavo_session
