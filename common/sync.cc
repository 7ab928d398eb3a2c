#include "common/sync.h"

#include <algorithm>

namespace common {
namespace detail {

void Waiter::notify() noexcept {
  MutexLock lock(mutex_);
  notified_ = true;
  changed_.notifyOne();
}

bool Waiter::wait(std::optional<Clock::time_point> deadline) {
  MutexLock lock(mutex_);
  if (deadline) {
    while (!notified_) {
      if (!changed_.waitUntil(mutex_, *deadline) && !notified_) return false;
    }
  } else {
    while (!notified_) changed_.wait(mutex_);
  }
  notified_ = false;
  return true;
}

void WaiterList::remove(Notifiable* waiter) {
  auto begin = inline_.begin(), end = inline_.begin() + static_cast<std::ptrdiff_t>(inlineCount_);
  if (auto found = std::find(begin, end, waiter); found != end) {
    // The order of waiters does not matter: the last one fills the gap.
    *found = inline_[--inlineCount_];
    return;
  }
  auto found = std::find(overflow_.begin(), overflow_.end(), waiter);
  if (found != overflow_.end()) overflow_.erase(found);
}

}  // namespace detail

void Event::close() {
  MutexLock lock(mutex_);
  if (closed_) return;
  closed_ = true;
  changed_.notifyAll();
  waiters_.notifyAll();
}

bool Event::closed() const {
  MutexLock lock(mutex_);
  return closed_;
}

void Event::wait() const {
  MutexLock lock(mutex_);
  while (!closed_) changed_.wait(mutex_);
}

bool Event::waitUntil(Clock::time_point deadline) const {
  MutexLock lock(mutex_);
  while (!closed_) {
    if (!changed_.waitUntil(mutex_, deadline)) return closed_;
  }
  return true;
}

void Event::subscribe(Notifiable& waiter) const {
  MutexLock lock(mutex_);
  waiters_.add(&waiter);
}

void Event::unsubscribe(Notifiable& waiter) const {
  MutexLock lock(mutex_);
  waiters_.remove(&waiter);
}

SelectCase onClosed(const Event& event) {
  SelectCase selectCase;
  selectCase.attach = [&event](Notifiable* waiter) { event.subscribe(*waiter); };
  selectCase.detach = [&event](Notifiable* waiter) { event.unsubscribe(*waiter); };
  selectCase.poll = [&event]() -> std::function<void()> {
    if (!event.closed()) return {};
    return [] {};
  };
  return selectCase;
}

namespace {

int selectAmong(const SelectCase* cases, std::size_t count,
                std::optional<Clock::time_point> deadline) {
  detail::Waiter waiter;
  // Whatever throws (a primitive that cannot grow its list of waiters), the
  // waiter leaves every primitive it joined before it goes out of scope.
  struct Attachment {
    const SelectCase* cases;
    detail::Waiter& waiter;
    std::size_t attached = 0;
    void detachAll() {
      for (; attached > 0; --attached) cases[attached - 1].detach(&waiter);
    }
    ~Attachment() { detachAll(); }
  } attachment{cases, waiter};
  // Subscribing before the first look means a change between a look and
  // the wait sets the waiter's flag, so no wake-up is lost.
  for (; attachment.attached < count; ++attachment.attached) {
    cases[attachment.attached].attach(&waiter);
  }
  bool lastLook = false;
  for (;;) {
    for (std::size_t i = 0; i < count; ++i) {
      std::function<void()> then = cases[i].poll();
      if (then) {
        attachment.detachAll();
        then();
        return static_cast<int>(i);
      }
    }
    if (lastLook) break;
    if (!waiter.wait(deadline)) lastLook = true;
  }
  return -1;
}

}  // namespace

int select(std::initializer_list<SelectCase> cases, std::optional<Clock::time_point> deadline) {
  return selectAmong(cases.begin(), cases.size(), deadline);
}

int select(const std::vector<SelectCase>& cases, std::optional<Clock::time_point> deadline) {
  return selectAmong(cases.data(), cases.size(), deadline);
}

}  // namespace common
