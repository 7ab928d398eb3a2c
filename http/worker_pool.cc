// The worker pool: the threads that carry the clients, each running an
// I/O context of its own. Workers start as concurrent clients need them (the
// accept loop's thread asks, under the server's mutex) and run until the
// server is abandoned.

#include <boost/asio/basic_waitable_timer.hpp>
#include <cerrno>
#include <new>

#include "http/server_state.h"

namespace http {

common::Status Server::State::startWorker() {
  if (abandoned.load()) return common::Error("the server was abandoned");
  if (startedWorkers == workers.size()) return common::Error("every worker runs already");
  Worker& worker = *workers[startedWorkers];
  // Any I/O object makes the context's reactor, with its descriptors; a
  // failure to get them is then this error rather than a throw at the
  // first socket that a client brings.
  common::Status reactor = env.libraryDescriptors([&worker]() -> common::Status {
    try {
      Timer probe(worker.io.get_executor());
      return {};
    } catch (const boost::system::system_error& failure) {
      return ioError(failure.code(), "I/O context");
    } catch (const std::bad_alloc&) {
      return common::Error::fromErrno(ENOMEM, "I/O context");
    }
  });
  if (!reactor) return reactor;
  if (!worker.readBuffer) {
    try {
      worker.readBuffer = std::make_unique<char[]>(kReadSize);
    } catch (const std::bad_alloc&) {
      return common::Error::fromErrno(ENOMEM, "read buffer");
    }
  }
  common::Result<std::jthread> thread = env.startThread([this, &worker] { runWorker(worker); });
  if (!thread) return std::move(thread).error();
  threads.push_back(std::move(thread).value());
  ++startedWorkers;
  return {};
}

void Server::State::runWorker(Worker& worker) noexcept {
  // Connections and the accept loop catch their own failures; what still
  // reaches here left one handler, and the worker's other clients go on.
  for (;;) {
    try {
      worker.io.run();
      return;
    } catch (...) {
      reportFailure("HTTP worker", std::current_exception());
    }
  }
}

// The worker for a new client: the running worker with the fewest clients,
// or a new one once every running worker has a client. So a session whose
// clients come one after another runs one worker, and the number grows with
// concurrent clients up to the cap only. A worker that cannot start leaves
// the client to the running ones.
Server::State::Worker& Server::State::chooseWorker() {
  std::optional<common::Error> refused;
  std::size_t best = 0;
  {
    common::MutexLock lock(mutex);
    auto clientsOf = [this](std::size_t i) {
      common::MutexLock workerLock(workers[i]->mutex);
      return workers[i]->connections.size();
    };
    std::size_t fewest = clientsOf(0);
    for (std::size_t i = 1; i < startedWorkers && fewest > 0; ++i) {
      std::size_t clients = clientsOf(i);
      if (clients < fewest) {
        best = i;
        fewest = clients;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (fewest > 0 && startedWorkers < workers.size() && !abandoned.load() &&
        now >= nextWorkerStart) {
      common::Status started = startWorker();
      if (started) {
        best = startedWorkers - 1;
      } else {
        nextWorkerStart = now + std::chrono::seconds(1);
        refused = std::move(started).error();
      }
    }
  }
  // Logged outside the lock: the log has a lock of its own.
  if (refused) {
    report("HTTP server: cannot start another worker, the running ones take its clients: " +
           refused->message());
  }
  return *workers[best];
}

}  // namespace http
