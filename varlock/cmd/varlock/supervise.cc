#include "varlock/cmd/varlock/supervise.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <ctime>
#include <optional>

namespace varlock {
namespace {

// Whether the child has ended; never blocks and never reaps the child
// itself, whose status stays for Child::wait. With Adopted::reap, every
// other child that has ended is reaped on the way.
bool childEnded(const common::Child& child, common::Adopted adopted) noexcept {
  const bool reap = adopted == common::Adopted::reap;
  for (;;) {
    siginfo_t info{};
    if (::waitid(reap ? P_ALL : P_PID, reap ? 0 : static_cast<id_t>(child.pid()), &info,
                 WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return true;  // nothing left to wait for: Child::wait says why
    }
    if (info.si_pid == 0) return false;
    if (info.si_pid == child.pid()) return true;
    siginfo_t reaped{};
    while (::waitid(P_PID, static_cast<id_t>(info.si_pid), &reaped, WEXITED | WNOHANG) != 0 &&
           errno == EINTR) {
    }
  }
}

void pause() noexcept {
  timespec interval{0, 5'000'000};
  while (::nanosleep(&interval, &interval) != 0 && errno == EINTR) {
  }
}

}  // namespace

common::Status superviseChild(common::Child& child, common::SignalSubscription& signals, StdinFeeder& feeder,
                              common::Adopted adopted, const Logger& logger) {
  bool ended = false;
  while (!ended) {
    pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {feeder.fd(), POLLOUT, 0}};
    const nfds_t count = feeder.fd() >= 0 ? 2 : 1;
    bool lookAtEverything = false;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      pause();
      lookAtEverything = true;
    }
    if (count == 2 && (lookAtEverything || fds[1].revents != 0)) feeder.feed();
    ended = lookAtEverything && childEnded(child, adopted);
    while (const std::optional<int> signal = signals.next()) {
      if (*signal == SIGCHLD) {
        ended = ended || childEnded(child, adopted);
      } else {
        varlock::signals(*signal, child, logger);
      }
    }
  }
  feeder.stop();
  common::Status waited = child.wait(adopted);
  while (const std::optional<int> signal = signals.next()) {
    if (*signal != SIGCHLD) varlock::signals(*signal, child, logger);
  }
  return waited;
}

}  // namespace varlock
