#include "common/event_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/saturating_time.h"

namespace common {

Result<std::unique_ptr<EventLoop>> EventLoop::create(Clock& clock, Env& env) {
  auto wake = env.eventFd(0, EFD_NONBLOCK);
  if (!wake) return std::move(wake).error();
  return std::unique_ptr<EventLoop>(new EventLoop(clock, std::move(wake).value()));
}

Status EventLoop::add(Task& task) {
  if (taskCount_ == tasks_.size()) return Error::withErrno(ENOSPC, "event loop: no room for another task");
  tasks_[taskCount_++] = &task;
  return {};
}

void EventLoop::remove(Task& task) noexcept {
  for (std::size_t i = 0; i < taskCount_; ++i) {
    if (tasks_[i] != &task) continue;
    // The order of the others stays.
    for (std::size_t j = i + 1; j < taskCount_; ++j) tasks_[j - 1] = tasks_[j];
    tasks_[--taskCount_] = nullptr;
    return;
  }
}

void EventLoop::notify() noexcept {
  const std::uint64_t one = 1;
  // A counter that is full (EAGAIN) is readable all the same.
  while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void EventLoop::turn(std::optional<Clock::duration> limit) noexcept {
  std::array<pollfd, kMaxTasks + 1> watched{};
  std::array<Task*, kMaxTasks + 1> owners{};
  nfds_t count = 0;
  watched[count++] = {wake_.get(), POLLIN, 0};
  std::optional<Clock::time_point> earliest;
  for (std::size_t i = 0; i < taskCount_; ++i) {
    Task* task = tasks_[i];
    if (const int fd = task->descriptor(); fd >= 0) {
      owners[count] = task;
      watched[count++] = {fd, POLLIN, 0};
    }
    const std::optional<Clock::time_point> due = task->deadline();
    if (due && (!earliest || *due < *earliest)) earliest = due;
  }

  std::optional<Clock::duration> wait = limit;
  if (earliest) {
    const Clock::time_point now = clock_.now();
    const Clock::duration untilDue = *earliest > now ? *earliest - now : Clock::duration::zero();
    if (!wait || untilDue < *wait) wait = untilDue;
  }
  timespec timeout{};
  if (wait) timeout = toTimespec(*wait);
  const int ready = ::ppoll(watched.data(), count, wait ? &timeout : nullptr, nullptr);
  // When the kernel cannot even poll (no memory for its table), every
  // descriptor is looked at as if readable (their reads do not block), a
  // little later, rather than in a spin.
  const bool pollFailed = ready < 0 && errno != EINTR;
  if (pollFailed) {
    timespec pause{0, 5'000'000};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }
  if (ready > 0 || pollFailed) {
    if (pollFailed || watched[0].revents != 0) {
      // Emptied before the steps: a notification from here on makes the
      // next turn begin at once.
      std::uint64_t notifications = 0;
      (void)!::read(wake_.get(), &notifications, sizeof notifications);
    }
    for (nfds_t i = 1; i < count; ++i) {
      if (pollFailed || watched[i].revents != 0) owners[i]->onReadable();
    }
  }
  step();
}

void EventLoop::step() noexcept {
  const Clock::time_point now = clock_.now();
  for (std::size_t i = 0; i < taskCount_; ++i) tasks_[i]->step(now);
}

}  // namespace common
