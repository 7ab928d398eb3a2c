// The Server itself: its state, starting and ending serving, shutdown and
// abandon. Its public calls run on the caller's thread; the parts they
// start run on the workers (worker_pool.cc): the accept loop
// (accept_loop.cc), each connection (connection.cc) with its answers
// (answer_writer.cc), under the client budget (admission.cc).

#include "http/server.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>

#include "http/server_state.h"

namespace http {
namespace {

// A pause of nothing would turn the accept loop into a spin that logs a
// line at every turn.
AcceptPauses atLeastAMillisecond(AcceptPauses pauses) {
  pauses.first = std::max(pauses.first, std::chrono::milliseconds(1));
  pauses.longest = std::max(pauses.longest, pauses.first);
  return pauses;
}

}  // namespace

// The text of an exception caught by a boundary.
std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& caught) {
    return caught.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

// A failure of the I/O library's own system calls as an error value.
common::Error ioError(const error_code& error, const std::string& what) {
  return error.category() == asio::error::get_system_category()
             ? common::Error::fromErrno(error.value(), what)
             : common::Error(what + ": " + error.message());
}

Server::State::State(Handler h, ErrorLog log, common::Env& e, AcceptPauses pauses,
                     std::size_t budget)
    : handler(std::move(h)),
      errorLog(std::move(log)),
      env(e),
      acceptPauses(atLeastAMillisecond(pauses)),
      clientBudget(budget) {}

void Server::State::report(std::string_view message) noexcept {
  if (!errorLog) return;
  try {
    errorLog(message);
  } catch (...) {
    // A log that fails has nowhere to report to.
  }
}

void Server::State::reportFailure(std::string_view what, const std::exception_ptr& failure) noexcept {
  try {
    report(std::string(what) + ": " + describe(failure));
  } catch (...) {
  }
}

void Server::State::finishServing(std::optional<common::Error> failure) noexcept {
  Server::ServingEnded ended;
  common::Status outcome;
  {
    common::MutexLock lock(mutex);
    if (listenerFd >= 0) {
      ::close(listenerFd);
      listenerFd = -1;
    }
    if (failure && !serveFailure) serveFailure = std::move(failure);
    serving = false;
    ended = std::move(servingEnded);
    servingEnded = nullptr;
    // Copying an error shares its text: no memory needed.
    if (serveFailure) outcome = *serveFailure;
  }
  changed.notifyAll();
  if (!ended) return;
  try {
    ended(std::move(outcome));
  } catch (...) {
    reportFailure("HTTP server: reporting the end of serving", std::current_exception());
  }
}

void Server::State::interruptAcceptPause() noexcept {
  try {
    // The timer belongs to the first worker's thread. The handler cannot
    // outlive the state: it runs on, or is destroyed with, its I/O context.
    asio::post(workers.front()->io, [this] {
      if (acceptPause) acceptPause->cancel();
    });
  } catch (...) {
    // Then the pause ends by itself, after at most the longest pause.
  }
}

void Server::State::cutConnections(bool everyOne) noexcept {
  for (auto& worker : workers) {
    common::MutexLock lock(worker->mutex);
    for (auto& [id, connection] : worker->connections) {
      if (!everyOne && connection.phase == Phase::reading) continue;
      if (!everyOne && connection.phase == Phase::idle) {
        // A client whose first bytes have arrived is no longer idle, even
        // when its task has not looked at them yet.
        int pending = 0;
        if (::ioctl(connection.fd, FIONREAD, &pending) == 0 && pending > 0) continue;
      }
      ::shutdown(connection.fd, SHUT_RDWR);
    }
  }
}

Server::Server(Handler handler, ErrorLog errorLog, common::Env& env, AcceptPauses acceptPauses,
               std::size_t clientBudget)
    : state_(std::make_shared<State>(std::move(handler), std::move(errorLog), env, acceptPauses,
                                     clientBudget)) {
  // Up to one worker per core carries every client, so a scrape load can
  // use the whole machine, as a thread per client could, while the thread
  // count never follows the clients. They start as concurrent clients need
  // them, the first one with start or serve.
  unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
  for (unsigned i = 0; i < count; ++i) state_->workers.push_back(std::make_unique<State::Worker>());
  common::MutexLock lock(state_->mutex);
  state_->threads.reserve(count);
}

Server::~Server() { abandon(); }

common::Status Server::start() {
  common::MutexLock lock(state_->mutex);
  if (state_->startedWorkers > 0) return {};
  return state_->startWorker();
}

common::Status Server::serve(Listener listener) {
  State& state = *state_;
  if (state.shuttingDown.load()) return {};
  if (common::Status started = startServing(std::move(listener), {}); !started) return started;
  common::MutexLock lock(state.mutex);
  while (state.serving) state.changed.wait(state.mutex);
  if (state.serveFailure) return *state.serveFailure;
  return {};
}

common::Status Server::startServing(Listener listener, ServingEnded ended) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(listener.socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return common::Error::fromErrno(errno, "getsockname");
  }
  const asio::ip::tcp protocol =
      local.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  State& state = *state_;
  {
    common::MutexLock lock(state.mutex);
    if (!state.shuttingDown.load()) {
      if (state.serving) return common::Error("the server is already serving");
      if (state.startedWorkers == 0) {
        common::Status started = state.startWorker();
        if (!started) return common::Error::wrap("start worker: ", std::move(started).error());
      }
      asio::io_context& io = state.workers.front()->io;
      try {
        state.listenerFd = listener.socket.release();
        state.serving = true;
        state.serveFailure.reset();
        state.servingEnded = std::move(ended);
        asio::co_spawn(io, state.accept(state_, protocol), [&state](std::exception_ptr failure) {
          // The loop ends the serving itself; this covers a task that failed
          // before its first step.
          if (failure) state.finishServing(common::Error("accept: " + describe(failure)));
        });
      } catch (...) {
        if (state.listenerFd >= 0) ::close(state.listenerFd);
        state.listenerFd = -1;
        state.serving = false;
        state.servingEnded = nullptr;
        return common::Error("serve: " + describe(std::current_exception()));
      }
      return {};
    }
  }
  if (ended) ended(common::Status());
  return {};
}

common::Status Server::shutdown(std::chrono::nanoseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  State& state = *state_;
  state.shuttingDown.store(true);
  {
    common::MutexLock lock(state.mutex);
    // Stops listening at once (new connections are refused) and wakes the
    // accept loop, which then closes the socket.
    if (state.listenerFd >= 0) ::shutdown(state.listenerFd, SHUT_RDWR);
  }
  state.interruptAcceptPause();
  state.cutConnections(false);
  common::MutexLock lock(state.mutex);
  while (state.liveConnections.load() != 0 && state.changed.waitUntil(state.mutex, deadline)) {
  }
  std::size_t left = state.liveConnections.load();
  if (left != 0) {
    return common::Error("time limit passed with " + std::to_string(left) +
                         " connection(s) still serving a request");
  }
  return {};
}

void Server::abandon() {
  State& state = *state_;
  state.shuttingDown.store(true);
  state.abandoned.store(true);
  {
    common::MutexLock lock(state.mutex);
    if (state.listenerFd >= 0) ::shutdown(state.listenerFd, SHUT_RDWR);
  }
  state.interruptAcceptPause();
  state.cutConnections(true);
  std::vector<std::jthread> threads;
  {
    common::MutexLock lock(state.mutex);
    while (state.unansweredRequests.load() != 0) state.changed.wait(state.mutex);
    threads = std::move(state.threads);
  }
  // Every connection is cut, so each coroutine ends at its next step and the
  // threads run out of work.
  for (auto& worker : state.workers) worker->work.reset();
  for (auto& thread : threads) thread.join();
}

}  // namespace http
