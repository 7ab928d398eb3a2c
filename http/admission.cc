/*
 * Follows each client from its count to its close and keeps all clients within one shared byte
 * budget. The constructor counts the client; attach moves the descriptor onto a worker's socket
 * and enters a Connection in that worker's map; enter and hold then update that entry under the
 * worker's mutex; the destructor undoes all of it. When a growing hold takes heldByClients past
 * clientBudget, hold calls keepToBudget, which cuts the connections holding the most until the sum
 * fits, and reports at most once a second.
 */
#include "http/admission.h"

#include <sys/socket.h>

#include <string>

namespace http {

Server::State::Admission::Admission(std::shared_ptr<State> state) noexcept
    : state_(std::move(state)) {
  // Counted before anything can fail, because the destructor always gives the count back unless
  // the object was moved from.
  state_->liveConnections.fetch_add(1);
}

// The source keeps a null state_, so its destructor returns at once and nothing is released twice.
Server::State::Admission::Admission(Admission&& other) noexcept
    : state_(std::move(other.state_)),
      worker_(std::exchange(other.worker_, nullptr)),
      id_(other.id_),
      entry_(std::exchange(other.entry_, nullptr)),
      lastHeld_(other.lastHeld_),
      socket_(std::move(other.socket_)) {}

Server::State::Admission::~Admission() {
  if (!state_) return;  // moved from
  // worker_ is set only at the end of a successful attach, so a client that never attached has no
  // map entry to leave.
  if (worker_ != nullptr) {
    common::MutexLock lock(worker_->mutex);
    if (entry_ != nullptr) release(*entry_);
    worker_->connections.erase(id_);
    error_code ignored;
    // Closed under the worker's lock, so keepToBudget's shutdown of the stored fd cannot reach a
    // descriptor number already reused.
    socket_->close(ignored);
  }
  socket_.reset();
  state_->liveConnections.fetch_sub(1);
  state_->countFell();
}

common::Status Server::State::Admission::attach(Worker& worker, common::UniqueFd client,
                                                const asio::ip::tcp& protocol) {
  Socket socket(worker.io.get_executor());
  error_code error;
  // On failure, `client` still owns the descriptor and closes it on return; ownership passes to
  // the socket only after assign succeeds.
  socket.assign(protocol, client.get(), error);
  if (error) return ioError(error, "register client");
  client.release();
  socket.set_option(asio::ip::tcp::no_delay(true), error);
  // Reads and writes try at once and leave only the rest to the reactor;
  // a blocking socket would hold the worker's thread. (The descriptor is
  // non-blocking already; this tells Asio so.)
  if (!error) socket.non_blocking(true, error);
  // The local socket closes the descriptor when this returns early.
  if (error) return ioError(error, "set up client");
  // Kept in the entry so keepToBudget can shut the connection down from any thread without
  // touching the socket object.
  const int fd = socket.native_handle();
  socket_.emplace(std::move(socket));
  common::MutexLock lock(worker.mutex);
  id_ = worker.nextConnection++;
  entry_ = &worker.connections.emplace(id_, Connection{fd}).first->second;
  worker_ = &worker;
  return {};
}

bool Server::State::Admission::enter(Phase phase) {
  common::MutexLock lock(worker_->mutex);
  if (phase != Phase::reading && state_->shuttingDown.load()) return false;
  entry_->phase = phase;
  if (phase == Phase::idle) {
    // Resetting lastHeld_ keeps the next hold from being skipped as unchanged.
    release(*entry_);
    lastHeld_ = 0;
  }
  return true;
}

void Server::State::Admission::hold(std::size_t bytes) {
  if (bytes == lastHeld_) return;
  bool over = false;
  {
    common::MutexLock lock(worker_->mutex);
    lastHeld_ = bytes;
    // lastHeld_ is still updated, so repeats on a cut connection skip the lock.
    if (entry_->cut) return;
    const std::size_t before = entry_->held;
    entry_->held = bytes;
    // Unsigned arithmetic: a smaller hold subtracts, modulo the type.
    const std::size_t total = state_->heldByClients.fetch_add(bytes - before) + (bytes - before);
    // Only growth can trigger cutting.
    over = bytes > before && total > state_->clientBudget;
  }
  // Called after this worker's lock is released, because keepToBudget takes every worker's mutex,
  // this one included.
  if (over) state_->keepToBudget();
}

void Server::State::Admission::release(Connection& entry) {
  // A cut entry's bytes were already subtracted when it was cut.
  if (!entry.cut) state_->heldByClients.fetch_sub(entry.held);
  entry.held = 0;
}

void Server::State::keepToBudget() noexcept {
  common::MutexLock budgetLock(budgetMutex);
  while (heldByClients.load() > clientBudget) {
    // The connection holding the most, wherever it is.
    Worker* holder = nullptr;
    std::uint64_t holderId = 0;
    std::size_t most = 0;
    // Each worker is scanned under its own lock only, so the choice may be stale; it is checked
    // again at the lookup below.
    for (auto& worker : workers) {
      common::MutexLock lock(worker->mutex);
      for (auto& [id, connection] : worker->connections) {
        if (!connection.cut && connection.held > most) {
          holder = worker.get();
          holderId = id;
          most = connection.held;
        }
      }
    }
    // Nothing uncut holds any bytes, so there is nothing left to cut.
    if (holder == nullptr) break;
    common::MutexLock lock(holder->mutex);
    auto found = holder->connections.find(holderId);
    if (found == holder->connections.end() || found->second.cut) continue;  // it left meanwhile
    Connection& connection = found->second;
    heldByClients.fetch_sub(connection.held);
    largestCutSinceReport = std::max(largestCutSinceReport, connection.held);
    connection.held = 0;
    connection.cut = true;
    ::shutdown(connection.fd, SHUT_RDWR);
    ++cutSinceReport;
  }
  const auto now = std::chrono::steady_clock::now();
  // Between reports, cuts add to the counts that the next report gives.
  if (cutSinceReport == 0 || now < nextCutReport) return;
  nextCutReport = now + std::chrono::seconds(1);
  try {
    report("HTTP server: clients held more than the budget of " + std::to_string(clientBudget) +
           " bytes; cut off " + std::to_string(cutSinceReport) +
           " client(s) holding the most, the largest " + std::to_string(largestCutSinceReport) +
           " bytes");
  } catch (...) {
    // The line needs memory; the cut does not.
  }
  cutSinceReport = 0;
  largestCutSinceReport = 0;
}

}  // namespace http
