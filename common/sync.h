#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace common {

// The small set of concurrency primitives that the programs' threads share.
// All are thread-safe; all waits can be combined in `select` with a deadline
// on the system clock.
//
// Design: every primitive keeps a list of what waits on it (Notifiable) and
// notifies each on change, so one thread can wait on several primitives at
// once without polling: a thread blocked in `select`, or an event loop that
// subscribed to the primitive. Lock order: a primitive's own mutex, then
// whatever a notification takes; never the other way round.

// Something told of a primitive's changes: a value that arrived or was
// taken, a close. `notify` runs under the primitive's lock, on the thread
// that changed it: it must be quick, must not block and must not touch the
// primitive.
class Notifiable {
 public:
  virtual void notify() noexcept = 0;

 protected:
  ~Notifiable() = default;
};

namespace detail {

// One thread blocked in `select`.
class Waiter final : public Notifiable {
 public:
  void notify() noexcept override;
  // Blocks until notified since the last call, or until the deadline.
  // Returns false at the deadline. Clears the notification.
  bool wait(std::optional<Clock::time_point> deadline);

 private:
  Mutex mutex_;
  CondVar changed_;
  bool notified_ GUARDED_BY(mutex_) = false;
};

// The waiters of one primitive; guarded by that primitive's mutex. The
// first few need no memory to join, so that a waiter can begin its wait
// when memory has run out.
class WaiterList {
 public:
  void add(Notifiable* waiter) {
    if (inlineCount_ < inline_.size()) {
      inline_[inlineCount_++] = waiter;
    } else {
      overflow_.push_back(waiter);
    }
  }
  void remove(Notifiable* waiter);
  void notifyAll() const {
    for (std::size_t i = 0; i < inlineCount_; ++i) inline_[i]->notify();
    for (Notifiable* waiter : overflow_) waiter->notify();
  }

 private:
  std::array<Notifiable*, 4> inline_{};
  std::size_t inlineCount_ = 0;
  std::vector<Notifiable*> overflow_;
};

}  // namespace detail

// One alternative of `select`, made by `onClosed` or `onReceive`. Cheap to
// copy; refers to its primitive, which must outlive the select call.
class SelectCase {
 public:
  // Subscribes/unsubscribes the waiter to the primitive's changes.
  std::function<void(Notifiable*)> attach;
  std::function<void(Notifiable*)> detach;
  // Takes the case if it is ready: returns what to run once the select has
  // detached from every primitive (the receive handler), or an empty
  // function when the case is not ready.
  std::function<std::function<void()>()> poll;
};

// A close-only signal: closed once, observed by any number of threads.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void close();  // idempotent
  bool closed() const;
  void wait() const;
  // Until `unsubscribe`, `waiter` is notified when the event closes (or
  // right away, by the caller's own look, if it closed before). The first
  // few subscribers need no memory; more may throw std::bad_alloc.
  void subscribe(Notifiable& waiter) const;
  void unsubscribe(Notifiable& waiter) const;
  bool waitUntil(Clock::time_point deadline) const;  // true when closed
  template <typename Rep, typename Period>
  bool waitFor(std::chrono::duration<Rep, Period> timeout) const {
    return waitUntil(std::chrono::steady_clock::now() + timeout);
  }

 private:
  friend SelectCase onClosed(const Event& event);
  mutable Mutex mutex_;
  mutable CondVar changed_;
  mutable detail::WaiterList waiters_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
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
// receiver has taken the value. Capacity N buffers up to N values; `send`
// blocks while the buffer is full. `trySend` never blocks: it fails when the
// buffer is full (for a capacity-0 channel: unless a receiver is waiting in
// `receive` or `select` at that moment). After `close`, `send` and `trySend`
// fail; a blocked hand-over whose value was not taken yet fails too;
// `receive` drains what is buffered, then answers nullopt.
template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Returns false when the channel is (or becomes, during a hand-over) closed.
  bool send(T value) {
    MutexLock lock(mutex_);
    if (capacity_ > 0) {
      while (!closed_ && items_.size() >= capacity_) changed_.wait(mutex_);
      if (closed_) return false;
      push(std::move(value));
      return true;
    }
    if (closed_) return false;
    std::uint64_t id = push(std::move(value), true);
    while (!closed_ && taken_ <= id) changed_.wait(mutex_);
    return std::find(refused_.begin(), refused_.end(), id) == refused_.end();
  }

  bool trySend(T value) {
    MutexLock lock(mutex_);
    if (closed_) return false;
    std::size_t limit = capacity_ > 0 ? capacity_ : waitingReceivers_;
    if (items_.size() >= limit) return false;
    push(std::move(value));
    return true;
  }

  // Blocks until a value arrives; nullopt once closed and empty.
  std::optional<T> receive() {
    MutexLock lock(mutex_);
    ++waitingReceivers_;
    while (!closed_ && items_.empty()) changed_.wait(mutex_);
    --waitingReceivers_;
    return take();
  }

  // nullopt on deadline or when closed and empty; `closed` tells which.
  std::optional<T> receiveUntil(Clock::time_point deadline, bool* closed = nullptr) {
    MutexLock lock(mutex_);
    ++waitingReceivers_;
    while (!closed_ && items_.empty() && changed_.waitUntil(mutex_, deadline)) {
    }
    --waitingReceivers_;
    if (closed != nullptr) *closed = closed_ && items_.empty();
    return take();
  }

  // Never blocks; nullopt when nothing is there (or closed and empty).
  std::optional<T> tryReceive(bool* closed = nullptr) {
    MutexLock lock(mutex_);
    if (closed != nullptr) *closed = closed_ && items_.empty();
    return take();
  }

  void close() {
    MutexLock lock(mutex_);
    if (closed_) return;
    closed_ = true;
    // Values of blocked hand-overs that nobody took go back to their senders
    // as a failure; values that trySend delivered stay to be drained.
    for (const Item& item : items_) {
      if (item.senderWaits) refused_.push_back(item.id);
    }
    std::erase_if(items_, [](const Item& item) { return item.senderWaits; });
    changed_.notifyAll();
    waiters_.notifyAll();
  }

  bool closed() const {
    MutexLock lock(mutex_);
    return closed_;
  }

  // Until `unsubscribe`, `waiter` is notified of every value sent or taken
  // and of the close. As for Event::subscribe.
  void subscribe(Notifiable& waiter) {
    MutexLock lock(mutex_);
    waiters_.add(&waiter);
  }
  void unsubscribe(Notifiable& waiter) {
    MutexLock lock(mutex_);
    waiters_.remove(&waiter);
  }

 private:
  template <typename U, typename Handler>
  friend SelectCase onReceive(Channel<U>& channel, Handler handler);

  struct Item {
    std::uint64_t id;
    T value;
    bool senderWaits;  // a hand-over whose sender blocks until it is taken
  };

  std::uint64_t push(T value, bool senderWaits = false) REQUIRES(mutex_) {
    std::uint64_t id = nextId_++;
    items_.push_back(Item{id, std::move(value), senderWaits});
    changed_.notifyAll();
    waiters_.notifyAll();
    return id;
  }

  std::optional<T> take() REQUIRES(mutex_) {
    if (items_.empty()) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    taken_ = item.id + 1;
    changed_.notifyAll();
    waiters_.notifyAll();
    return std::optional<T>(std::move(item.value));
  }

  const std::size_t capacity_;
  mutable Mutex mutex_;
  CondVar changed_;
  detail::WaiterList waiters_ GUARDED_BY(mutex_);
  std::deque<Item> items_ GUARDED_BY(mutex_);
  std::uint64_t nextId_ GUARDED_BY(mutex_) = 0;
  std::uint64_t taken_ GUARDED_BY(mutex_) = 0;  // every id below this has been received
  std::vector<std::uint64_t> refused_ GUARDED_BY(mutex_);  // hand-overs dropped by close
  std::size_t waitingReceivers_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;
};

// While it lives, every change of `source` (an Event or a Channel) notifies
// `waiter`. Declare it after both, so that it ends before either does.
template <typename Source>
class Subscription {
 public:
  Subscription(Source& source, Notifiable& waiter) : source_(source), waiter_(waiter) {
    source_.subscribe(waiter_);
  }
  ~Subscription() { source_.unsubscribe(waiter_); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  Source& source_;
  Notifiable& waiter_;
};

// A case that is ready once `event` is closed.
SelectCase onClosed(const Event& event);

// A case that is ready when `channel` has a value or is closed and empty. When
// chosen, the value is taken and `handler(std::optional<T>)` runs on the
// selecting thread after the select has let go of every primitive (nullopt:
// the channel is closed).
template <typename T, typename Handler>
SelectCase onReceive(Channel<T>& channel, Handler handler) {
  SelectCase selectCase;
  selectCase.attach = [&channel](Notifiable* waiter) {
    MutexLock lock(channel.mutex_);
    channel.waiters_.add(waiter);
    ++channel.waitingReceivers_;
  };
  selectCase.detach = [&channel](Notifiable* waiter) {
    MutexLock lock(channel.mutex_);
    channel.waiters_.remove(waiter);
    --channel.waitingReceivers_;
  };
  selectCase.poll = [&channel, handler]() -> std::function<void()> {
    // Shared so that move-only values fit in a std::function.
    auto value = std::make_shared<std::optional<T>>();
    {
      MutexLock lock(channel.mutex_);
      if (channel.items_.empty() && !channel.closed_) return {};
      *value = channel.take();
    }
    return [handler, value]() mutable { handler(std::move(*value)); };
  };
  return selectCase;
}

// Waits until one of the cases is ready or the deadline passes (none: no
// deadline). Cases are tried in the order given, so an earlier case wins
// when several are ready. Returns the index of the chosen case after running
// its handler, or -1 at the deadline.
int select(std::initializer_list<SelectCase> cases,
           std::optional<Clock::time_point> deadline = std::nullopt);
int select(const std::vector<SelectCase>& cases,
           std::optional<Clock::time_point> deadline = std::nullopt);

}  // namespace common
