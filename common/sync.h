#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>

namespace common {

using Clock = std::chrono::steady_clock;

// The small set of concurrency primitives that the programs' threads share.
// All are thread-safe; all waits can be combined in `select` with a deadline.
//
// Design: every primitive keeps a list of waiters (a mutex, a condition
// variable and a flag each) and notifies them on change, so one thread can
// wait on several primitives at once without polling.

// A close-only signal: closed once, observed by any number of threads.
class Event {
 public:
  void close();                 // idempotent
  bool closed() const;
  void wait() const;
  bool waitUntil(Clock::time_point deadline) const;  // true when closed
  // (implementation details: waiter registration for select)
};

// The cancellation context: `cancel` may be called any number of times by any
// thread; only the first has an effect. `done()` is closed by it.
class CancelContext {
 public:
  void cancel() { done_.close(); }
  bool cancelled() const { return done_.closed(); }
  const Event& done() const { return done_; }

 private:
  Event done_;
};

// A channel of T. Capacity 0 is a hand-over: `send` returns only once a
// receiver has taken the value. `trySend` never blocks (for a capacity-1
// signal queue: false when full). After `close`, `send` fails and `receive`
// drains what is buffered, then answers nullopt.
template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0);
  bool send(T value);
  bool trySend(T value);
  std::optional<T> receive();
  // nullopt on deadline or when closed and empty; `closed` tells which.
  std::optional<T> receiveUntil(Clock::time_point deadline, bool* closed = nullptr);
  void close();
};

// select: waits until one of the cases is ready or the deadline passes.
// Returns the index of the ready case, or -1 at the deadline. Cases are
// built with `onClosed(event)` and `onReceive(channel, handler)`.
// (exact form of the case objects left to the implementation)

}  // namespace common
