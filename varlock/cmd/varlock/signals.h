#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "common/child.h"
#include "common/error.h"
#include "common/signal_subscription.h"
#include "common/sync.h"
#include "varlock/cmd/varlock/log.h"

namespace varlock {

// Signals received by the launcher, waiting to be forwarded. Capacity 1:
// a signal that arrives while one is still waiting is dropped.
using SignalQueue = common::Channel<int>;

// The child's handle, set by the main task once the child has started and
// read by the signals task. Thread-safe: the main task calls `starting`, then
// `publish` or `failed`, once each; `get` and `settled` work from anywhere.
//
// A signal taken while the start is under way waits for its outcome instead
// of being dropped: the child already runs before `start` returns, so a
// signal dropped then would be lost although its target exists.
class ChildSlot {
 public:
  void starting() noexcept { starting_.store(true, std::memory_order_release); }
  void publish(std::unique_ptr<common::Child> child) noexcept {
    owner_ = std::move(child);
    child_.store(owner_.get(), std::memory_order_release);
    settled_.close();
  }
  void failed() { settled_.close(); }

  // nullptr until published.
  common::Child* get() const noexcept { return child_.load(std::memory_order_acquire); }
  // The child, waiting for a start under way to end; nullptr when none was
  // attempted yet or the start failed.
  common::Child* settled() const {
    if (!starting_.load(std::memory_order_acquire)) return get();
    settled_.wait();
    return get();
  }

 private:
  std::unique_ptr<common::Child> owner_;
  std::atomic<common::Child*> child_{nullptr};
  std::atomic<bool> starting_{false};
  common::Event settled_;
};

// The forwarding task: takes each signal from `queue` and sends the same
// signal to the child; drops it when no start has been attempted yet or the
// start failed (see ChildSlot for a start under way). A failed
// delivery is logged as "Unable to signal process %d: %s" and changes
// nothing else. Returns only when `queue` is closed, which the launcher
// never does.
void signals(SignalQueue& queue, const ChildSlot& child, Logger logger);

// While it lives, SIGINT and SIGTERM do not act on the process but go into
// a queue, pumped there by a thread of its own from a
// common::SignalSubscription (see there for why it must be created before
// any other thread, and for signals inherited as ignored).
class SignalSubscription {
 public:
  static common::Result<std::unique_ptr<SignalSubscription>> start(
      std::shared_ptr<SignalQueue> queue);
  // Ends the subscription and restores the calling thread's signal mask, so
  // the two signals act on the process again.
  ~SignalSubscription();

  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

 private:
  SignalSubscription() = default;

  std::unique_ptr<common::SignalSubscription> subscription_;
  std::thread pump_;
};

}  // namespace varlock
