/*
 * Implements the real Env. Each descriptor method calls the system directly, adds the
 * close-on-exec flag to the caller's flags, and turns a failure into an Error that carries errno
 * and names the operation. startThread turns the exceptions std::jthread throws into the same kind
 * of error.
 */
#include "common/env.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

namespace common {

Env& Env::system() {
  static Env env;
  return env;
}

Result<std::jthread> Env::startThread(std::function<void()> body) {
  // std::thread reports a refused pthread_create as std::system_error and an
  // unallocatable thread state as std::bad_alloc; neither may travel further.
  try {
    return std::jthread(std::move(body));
  } catch (const std::system_error& error) {
    // A system_error's value is an errno only in the generic and system categories, so any other
    // category is reported as EAGAIN, the same as a refused thread.
    const int errnum = error.code().category() == std::generic_category() ||
                               error.code().category() == std::system_category()
                           ? error.code().value()
                           : EAGAIN;
    return Error::fromErrno(errnum, "start thread");
  } catch (const std::bad_alloc&) {
    return Error::fromErrno(ENOMEM, "start thread");
  }
}

Result<UniqueFd> Env::eventFd(unsigned int initial, int flags) {
  UniqueFd fd(::eventfd(initial, flags | EFD_CLOEXEC));
  if (!fd.valid()) return Error::fromErrno(errno, "eventfd");
  return fd;
}

Result<Pipe> Env::pipe(int flags) {
  int ends[2];
  if (::pipe2(ends, flags | O_CLOEXEC) != 0) return Error::fromErrno(errno, "pipe");
  // pipe2 puts the read end in ends[0] and the write end in ends[1], and each is wrapped at once
  // so that both close with the Pipe.
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

Result<UniqueFd> Env::signalFd(const sigset_t& mask, int flags) {
  UniqueFd fd(::signalfd(-1, &mask, flags | SFD_CLOEXEC));
  if (!fd.valid()) return Error::fromErrno(errno, "signalfd");
  return fd;
}

Result<UniqueFd> Env::socket(int domain, int type, int protocol) {
  UniqueFd fd(::socket(domain, type | SOCK_CLOEXEC, protocol));
  if (!fd.valid()) return Error::fromErrno(errno, "socket");
  return fd;
}

Result<UniqueFd> Env::accept(int listener, int flags) {
  UniqueFd fd(::accept4(listener, nullptr, nullptr, flags | SOCK_CLOEXEC));
  if (!fd.valid()) return Error::fromErrno(errno, "accept");
  return fd;
}

// The real Env neither counts nor refuses this request, so the status that `create` returns is
// handed back unchanged.
Status Env::libraryDescriptors(const std::function<Status()>& create) { return create(); }

}  // namespace common
