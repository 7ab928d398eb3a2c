#include "tavo-session/watcher.h"

#include <optional>

#include "common/saturating_time.h"
#include "tavo-session/task_boundary.h"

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

int PingQueue::takeWaiting(const std::function<void()>& taken) {
  int count = 0;
  while (std::optional<std::shared_ptr<Settle>> offer = offers_.tryReceive()) {
    ++count;
    taken();
    settle(*offer, true);
  }
  return count;
}

Watcher::Watcher(common::CancelContext& ctx, Logger& logger, Logger& debug, PingQueue& pings,
                 std::chrono::nanoseconds idle, const common::Clock& clock)
    : ctx_(ctx), logger_(logger), debug_(debug), pings_(pings), idle_(idle), clock_(clock),
      // A limit so long that the deadline lies beyond the clock means no timer.
      limited_(idle >= std::chrono::nanoseconds(1)) {
  debug_.printf("Starting watcher ...");
  if (limited_) deadline_ = common::deadlineAfter(clock_.now(), idle_);
}

Watcher::~Watcher() { end(); }

void Watcher::end() noexcept {
  ended_ = true;
  deadline_.reset();
  pings_.close();
}

std::optional<common::Clock::time_point> Watcher::deadline() const noexcept { return deadline_; }

void Watcher::step(common::Clock::time_point now) noexcept {
  if (ended_) return;
  bool failed = false;
  runTask(logger_, ctx_, "The idle watcher", [&] {
    failed = true;
    watch(now);
    failed = false;
  });
  // A watcher that failed is gone: no ping may wait for it.
  if (failed) end();
}

void Watcher::watch(common::Clock::time_point now) {
  if (ctx_.cancelled()) {
    debug_.printf("Stopping watcher due to cancel");
    end();
    return;
  }
  // The reset is logged before the ping is settled, so its answer never
  // overtakes the log line; every ping counts from the moment it is taken.
  pings_.takeWaiting([this] {
    debug_.printf("Reset ping idle duration timer");
    if (limited_) deadline_ = common::deadlineAfter(clock_.now(), idle_);
  });
  if (deadline_ && now >= *deadline_) {
    logger_.printf("Canceling subprocess after ping idle duration exceeded ...");
    ctx_.cancel();
    end();
  }
}

}  // namespace tavo_session
