#pragma once

// One client's place in the server, from its accept to its close, and the
// budget that all clients share. An Admission is made on the accept loop's
// thread and from then on used only by its connection's worker; the budget
// may cut any connection from any worker's thread.
//
// The budget: each connection tells what it holds (its parser's request so
// far, the bytes it read and did not parse, the answer the client has not
// read) and the server keeps the sum. When a connection grows and the sum
// passes the budget, the connections holding the most are cut off
// (shutdown(2), under their worker's mutex) until the sum fits again; a cut
// connection counts nothing more, and its task ends at its next step.
// What a connection holds is bounded by what its client sent and has not
// read, so the clients that hold little, as a ping does, are never the
// ones cut while others hold more.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/error.h"
#include "common/thread_annotations.h"
#include "common/unique_fd.h"
#include "http/server_state.h"

namespace http {

// The connection's one clean-up, on every way out (the end of the
// connection, a failure anywhere in it, a task that never ran), is the
// destructor: under its worker's lock it leaves the worker's map (and the
// budget) and closes the socket, so no other thread can act on the
// descriptor number once it is free for reuse; then it gives back the
// client's count.
class Server::State::Admission {
 public:
  // Counts the client.
  explicit Admission(std::shared_ptr<State> state) noexcept;
  Admission(Admission&& other) noexcept;
  Admission& operator=(Admission&&) = delete;
  ~Admission();

  // Moves the accepted client to `worker`'s reactor and enters it in the
  // worker's map, where a shutdown and the budget find it.
  common::Status attach(Worker& worker, common::UniqueFd client, const asio::ip::tcp& protocol);

  State& state() const noexcept { return *state_; }
  const std::shared_ptr<State>& stateHandle() const noexcept { return state_; }
  Worker& worker() const noexcept { return *worker_; }
  Socket& socket() noexcept { return *socket_; }

  // Moves the connection to `phase`; false, with nothing changed, when it
  // would become one that a shutdown cuts and the shutdown has begun. An
  // idle connection holds nothing against the budget.
  bool enter(Phase phase) EXCLUDES(worker_->mutex);

  // Tells the budget that the connection now holds `bytes`; when that
  // takes the clients past the budget, the ones holding the most are cut
  // off, this one too when it is among them.
  void hold(std::size_t bytes) EXCLUDES(worker_->mutex);

 private:
  // Takes the connection's bytes out of the sum; under the worker's mutex.
  void release(Connection& entry) REQUIRES(worker_->mutex);

  std::shared_ptr<State> state_;
  Worker* worker_ = nullptr;
  std::uint64_t id_ = 0;
  Connection* entry_ = nullptr;  // in the worker's map, from attach to the destructor
  std::size_t lastHeld_ = 0;     // what the entry was last told, to skip the lock
  std::optional<Socket> socket_;
};

}  // namespace http
