#pragma once

#include <signal.h>

#include <functional>
#include <thread>

#include "common/error.h"
#include "common/unique_fd.h"

namespace common {

// Both ends of a pipe.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// What the programs ask of the operating system that a limit can refuse: a
// thread (a process limit, a full PID cgroup, no memory for its stack) and a
// descriptor (the descriptor limit). Each refusal is an error value carrying
// the errno, never an exception, so a caller decides what it means: a
// session that cannot start its tasks fails before its child starts, and a
// server that cannot start a worker goes on with the workers it has.
//
// Code that starts threads or creates descriptors takes an Env& (the real
// one is Env::system()), so that a test can refuse the Nth request of a kind
// without having to exhaust the machine. Every descriptor is close-on-exec.
// Thread-safe.
class Env {
 public:
  virtual ~Env() = default;

  // The operating system itself; shared by every thread.
  static Env& system();

  // Runs `body` on a new thread. Errors: EAGAIN when the system refuses the
  // thread, ENOMEM when its state cannot be allocated. An exception that
  // escapes `body` still ends the process: bodies catch their own.
  virtual Result<std::jthread> startThread(std::function<void()> body);

  // eventfd(2) with `flags` (EFD_NONBLOCK, EFD_SEMAPHORE); EFD_CLOEXEC is added.
  virtual Result<UniqueFd> eventFd(unsigned int initial, int flags);

  // pipe2(2) with `flags` (O_NONBLOCK, O_DIRECT); O_CLOEXEC is added.
  virtual Result<Pipe> pipe(int flags);

  // signalfd(2) for `mask` with `flags` (SFD_NONBLOCK); SFD_CLOEXEC is added.
  virtual Result<UniqueFd> signalFd(const sigset_t& mask, int flags);

  // socket(2); `type` may carry SOCK_NONBLOCK, SOCK_CLOEXEC is added.
  virtual Result<UniqueFd> socket(int domain, int type, int protocol);

  // accept4(2) on the listening socket `listener` with `flags`
  // (SOCK_NONBLOCK); SOCK_CLOEXEC is added. Errors carry accept's errno:
  // EAGAIN when no client waits; EMFILE, ENFILE, ENOBUFS or ENOMEM when a
  // limit refuses the client's descriptor; ECONNABORTED, EPROTO and the
  // network errors of accept(2) when that one client failed while waiting.
  virtual Result<UniqueFd> accept(int listener, int flags);

  // Descriptors that a library creates out of our reach, such as an I/O
  // library's reactor (its epoll instance and wake-up eventfd): `create`
  // makes them and returns a refusal as its error. The real Env just runs
  // it; the seam lets a test refuse it without reaching the limit.
  virtual Status libraryDescriptors(const std::function<Status()>& create);
};

}  // namespace common
