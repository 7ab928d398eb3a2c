#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "common/clock.h"
#include "common/env.h"
#include "common/error.h"
#include "common/sync.h"
#include "common/unique_fd.h"

namespace common {

// One thread's loop over work that mostly waits: for a moment on a clock,
// for a descriptor to turn readable, or for a primitive of sync.h to change
// (a close, a value). Such work shares this one thread instead of holding a
// thread each. A turn polls the descriptors and the loop's own wake-up
// eventfd until the earliest deadline, then steps every task; a task looks
// at its own state on every step, so a wake-up is never lost and a spurious
// one costs one look.
//
// Once its tasks are added a turn asks for no memory and no descriptor: a
// loop that runs a session's stop path (signals, the stopper's grace) keeps
// running when a hostile client has used up the address space.
//
// Driven by one thread, which adds the tasks and runs the turns; `notify`
// is the only operation for other threads.
class EventLoop final : public Notifiable {
 public:
  // A piece of work that the loop drives, from `add` until `remove` or the
  // loop's last turn.
  class Task {
   public:
    // On every turn, in the order the tasks were added: does whatever has
    // come due by `now` (the loop's clock) or changed since the last turn.
    // Never blocks and contains its own failures.
    virtual void step(Clock::time_point now) noexcept = 0;
    // When the task next needs a turn with nothing else waking the loop;
    // nullopt: only when woken.
    virtual std::optional<Clock::time_point> deadline() const noexcept { return std::nullopt; }
    // A descriptor whose readability wakes the loop, or -1.
    virtual int descriptor() const noexcept { return -1; }
    // Before the turn's steps, when `descriptor()` was found readable.
    virtual void onReadable() noexcept {}

   protected:
    ~Task() = default;
  };

  static constexpr std::size_t kMaxTasks = 8;

  // The wake-up eventfd is asked of `env`. `clock` must outlive the loop.
  static Result<std::unique_ptr<EventLoop>> create(Clock& clock, Env& env = Env::system());

  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  Clock& clock() const noexcept { return clock_; }

  // Adds `task` to every later turn. Fails, adding nothing, once kMaxTasks
  // have been added.
  Status add(Task& task);
  // Takes `task` out of every later turn (nothing when it is not in).
  void remove(Task& task) noexcept;

  // From any thread: the next turn begins at once (or the current one is
  // followed by another). Never blocks and needs no memory; subscribe the
  // loop to a primitive (Subscription) to be notified of its changes.
  void notify() noexcept override;

  // One turn: waits until a task's descriptor is readable, the loop is
  // notified, the earliest deadline of a task has come by the loop's clock,
  // or `limit` has passed (nullopt: no limit; zero: no waiting at all),
  // then steps every task. A clock that does not move by itself (a test's
  // ManualClock) is driven with a limit of zero, or by notifications.
  void turn(std::optional<Clock::duration> limit = std::nullopt) noexcept;

  // Steps every task at once, without waiting, for what this thread changed
  // since the last turn (a task started, a primitive closed).
  void step() noexcept;

  // Steps every task, then turns until `finished()` holds; it is asked
  // before every turn.
  template <typename Finished>
  void runUntil(Finished finished) {
    if (finished()) return;
    step();
    while (!finished()) turn();
  }

 private:
  EventLoop(Clock& clock, UniqueFd wake) : clock_(clock), wake_(std::move(wake)) {}

  Clock& clock_;
  UniqueFd wake_;  // an eventfd, non-blocking
  std::array<Task*, kMaxTasks> tasks_{};
  std::size_t taskCount_ = 0;
};

}  // namespace common
