// The accept loop: runs on the first worker's thread from startServing
// until a shutdown or a failure of the listener, takes each client that
// connects and gives it to a worker (admit). A shortage of descriptors or
// memory pauses it (AcceptPauses) instead of ending it.

#include <sys/socket.h>

#include <algorithm>
#include <utility>  // before Asio 1.74's awaitable.hpp, which needs it
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <cerrno>

#include "http/admission.h"
#include "http/server_state.h"

namespace http {
namespace {

// A pause as the error log names it: "5 ms", "1 s".
std::string describePause(std::chrono::milliseconds pause) {
  return pause.count() % 1000 == 0 ? std::to_string(pause.count() / 1000) + " s"
                                   : std::to_string(pause.count()) + " ms";
}

// Accept's errors that concern only the client it was about to return
// (accept(2): Linux passes pending network errors of the new connection).
bool clientFailedWhileWaiting(int errnum) {
  switch (errnum) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:  // a firewall rule refused this connection
      return true;
    default:
      return false;
  }
}

// Accept's errors that last until descriptors or memory free up.
bool outOfResources(int errnum) {
  return errnum == EMFILE || errnum == ENFILE || errnum == ENOBUFS || errnum == ENOMEM;
}

}  // namespace

Task<void> Server::State::accept(std::shared_ptr<State> self, asio::ip::tcp protocol) {
  Acceptor acceptor(workers.front()->io.get_executor());
  // However the loop ends, the listener closes and serve returns.
  struct Ending {
    State& state;
    Acceptor& acceptor;
    std::optional<common::Error> failure;
    ~Ending() {
      error_code ignored;
      acceptor.release(ignored);  // the descriptor is closed by finishServing, under the lock
      state.finishServing(std::move(failure));
    }
  } ending{*this, acceptor, {}};
  try {
    int fd;
    {
      common::MutexLock lock(mutex);
      fd = listenerFd;
    }
    error_code error;
    acceptor.assign(protocol, fd, error);
    // accept4 below must return at once when no client waits.
    if (!error) acceptor.non_blocking(true, error);
    if (error) {
      ending.failure = ioError(error, "serve");
      co_return;
    }
    // Made here, on the thread that alone touches it.
    acceptPause.emplace(acceptor.get_executor());
    co_await acceptClients(self, acceptor, protocol, ending.failure);
  } catch (...) {
    ending.failure = common::Error("accept: " + describe(std::current_exception()));
  }
}

Task<void> Server::State::acceptClients(std::shared_ptr<State> self, Acceptor& acceptor,
                                        asio::ip::tcp protocol,
                                        std::optional<common::Error>& failure) {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    if (shuttingDown.load()) co_return;
    common::Result<common::UniqueFd> accepted = env.accept(acceptor.native_handle(), SOCK_NONBLOCK);
    if (accepted) {
      backoff = std::chrono::milliseconds(0);
      try {
        admit(self, std::move(accepted).value(), protocol);
      } catch (...) {
        reportFailure("HTTP server: a client was turned away", std::current_exception());
      }
      // The first worker's own clients get their turn between accepts.
      co_await asio::post(acceptor.get_executor(), kUseAwaitable);
      continue;
    }
    const int errnum = accepted.error().systemErrno();
    if (errnum == EAGAIN || errnum == EWOULDBLOCK) {
      // Only this thread runs the reactor that reports the listener, so no
      // readiness can pass unseen between the accept above and this wait.
      error_code ignored;
      co_await acceptor.async_wait(asio::socket_base::wait_read,
                                   asio::redirect_error(kUseAwaitable, ignored));
      continue;
    }
    if (clientFailedWhileWaiting(errnum)) continue;
    if (outOfResources(errnum)) {
      // Out of descriptors or memory for now: wait for some to free up, as
      // Go's server does (5 ms doubling up to a second by default).
      if (backoff.count() == 0) {
        report("HTTP server: " + accepted.error().message() + "; accepting again after pauses of " +
               describePause(acceptPauses.first) + " doubling up to " +
               describePause(acceptPauses.longest));
      }
      backoff = std::min(std::max(backoff * 2, acceptPauses.first), acceptPauses.longest);
      acceptPause->expires_after(backoff);
      error_code ignored;
      co_await acceptPause->async_wait(asio::redirect_error(kUseAwaitable, ignored));
      continue;
    }
    if (shuttingDown.load()) co_return;
    failure = std::move(accepted).error();
    co_return;
  }
}

void Server::State::admit(std::shared_ptr<State> self, common::UniqueFd client,
                          const asio::ip::tcp& protocol) {
  Admission admission(self);
  if (shuttingDown.load()) return;
  // The client is chosen a worker now that it is here, so the choice sees
  // the clients that left meanwhile; the socket moves to that worker.
  Worker& worker = chooseWorker();
  common::Status attached = admission.attach(worker, std::move(client), protocol);
  if (!attached) {
    report("HTTP server: a client was turned away: " + attached.error().message());
    return;
  }
  // The admission travels into the task; if the task cannot be made, it is
  // destroyed on the way out and cleans up as always.
  asio::co_spawn(worker.io, serveConnection(std::move(admission)),
                 [state = this](std::exception_ptr failure) {
                   if (failure) state->reportFailure("HTTP connection", failure);
                 });
}

}  // namespace http
