#pragma once

// What the server's parts share: the Server's state, its workers, the
// entry of each connection, and the I/O types they all use. Internal to
// the HTTP layer.
//
// Each worker thread runs an I/O context of its own, and a connection stays
// on one worker from accept to close. So its socket, buffers and parser are
// only ever touched by that thread, with no strand, and the workers share no
// lock on a request's path. Other threads reach a connection in two ways
// only: shutdown(2) on its descriptor (under its worker's `mutex`, which also
// guards its close, so a descriptor number is never hit after reuse: a
// server shutdown and the client budget do this) and an answer posted to
// its worker.
//
// Failures. Asio reports I/O failures as error codes, and every call here
// takes the error_code form. What may still throw: allocation anywhere
// (std::bad_alloc, also from Asio's operations and coroutine frames), a
// handler (anything), the I/O context's reactor when it cannot get its
// descriptors (boost::system::system_error), and an answer whose header a
// handler filled with what a header cannot carry (std::invalid_argument).
// Where each is caught:
// - a handler's call: answered 500 unless it answered, connection closed
//   after the answer (`answer`, connection.cc);
// - building an answer: answered 500 instead (`answer`);
// - anything else on a connection: that connection ends (`serveConnection`);
//   its clean-up is the Admission's destructor, which runs on every exit;
// - admitting one client: that client is turned away, accepting goes on;
// - the accept loop: a shortage of descriptors or memory pauses it and it
//   retries; anything else ends serving as the listener's failure, and the
//   listener is closed on every exit (accept_loop.cc);
// - a worker's reactor or thread that cannot be had: an error value, and
//   the client goes to a running worker (worker_pool.cc);
// - a worker thread's body: whatever reaches it is logged and the worker
//   runs on.
// Each caught failure is one line on the ErrorLog; none ends the process.

#include <atomic>
#include <utility>  // before Asio 1.74's awaitable.hpp, which needs it
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "http/server.h"

namespace http {

class RequestParser;

namespace asio = boost::asio;
using boost::system::error_code;
// Everything runs on concrete I/O context executors: the type-erased default
// costs a virtual dispatch at every step of every request.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<asio::ip::tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<asio::ip::tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;
template <typename T>
using Task = asio::awaitable<T, Executor>;
inline constexpr asio::use_awaitable_t<Executor> kUseAwaitable;

// The text of an exception caught by a boundary.
std::string describe(const std::exception_ptr& failure);

// A failure of the I/O library's own system calls as an error value.
common::Error ioError(const error_code& error, const std::string& what);

// How much a worker reads from a client at once, into its one read buffer.
inline constexpr std::size_t kReadSize = 64 << 10;

struct Server::State {
  State(Handler h, ErrorLog log, common::Env& e, AcceptPauses pauses, std::size_t budget);

  // Where a connection is, as a shutdown sees it: `idle` waits for the
  // first byte of a request and `draining` drops the body of a request that
  // has its answer, so either may be cut; `reading` is a request in progress.
  enum class Phase { reading, idle, draining };

  // A connection as the other threads see it, in its worker's map.
  struct Connection {
    int fd;
    Phase phase = Phase::reading;
    // What it holds against the client budget, and whether the budget has
    // cut it off (it then counts nothing more).
    std::size_t held = 0;
    bool cut = false;
  };

  struct Worker {
    // Run by one thread; answers and accepted sockets arrive from others.
    asio::io_context io{1};
    asio::executor_work_guard<Executor> work = asio::make_work_guard(io);
    // What its clients' bytes are read into, one read at a time: they are
    // parsed before the thread turns to anything else, so a client keeps
    // only what its parser did not take.
    std::unique_ptr<char[]> readBuffer;
    common::Mutex mutex;
    std::uint64_t nextConnection GUARDED_BY(mutex) = 0;
    std::map<std::uint64_t, Connection> connections GUARDED_BY(mutex);
  };

  class Admission;

  // Counts a request from its handler's call to its answer, for abandon.
  class Unanswered {
   public:
    explicit Unanswered(State& state) noexcept : state_(state) {
      state_.unansweredRequests.fetch_add(1);
    }
    ~Unanswered() {
      state_.unansweredRequests.fetch_sub(1);
      state_.countFell();
    }
    Unanswered(const Unanswered&) = delete;
    Unanswered& operator=(const Unanswered&) = delete;

   private:
    State& state_;
  };

  // What answering one request came to: whether the client got the answer,
  // and whether the connection goes on after it.
  struct Answered {
    bool written = false;
    bool keepAlive = false;
  };

  // How a connection goes on after one request.
  enum class AfterRequest {
    serveNext,
    close,
    // Closes after a short read of what the client still sends, so that a
    // reset does not overtake the answer (see lingerBeforeClose).
    lingerAndClose,
  };

  const Handler handler;
  const ErrorLog errorLog;
  common::Env& env;
  const AcceptPauses acceptPauses;
  const std::size_t clientBudget;
  std::vector<std::unique_ptr<Worker>> workers;  // fixed by the constructor

  // A connection and a shutdown each write their own side, then read the
  // other's (all sequentially consistent), so that they never both miss
  // each other: a request counted before abandon looked is waited for, and
  // one counted after sees `abandoned`. The same holds for connections.
  std::atomic<bool> shuttingDown{false};
  std::atomic<bool> abandoned{false};
  std::atomic<std::size_t> liveConnections{0};
  std::atomic<int> unansweredRequests{0};
  // The sum of every connection's `held` that is not cut, changed under
  // that connection's worker's mutex.
  std::atomic<std::size_t> heldByClients{0};

  common::Mutex mutex;
  // Signalled when a count above fell during a shutdown, and when serving ended.
  common::CondVar changed;
  // Joined by abandon; room for every worker is reserved up front, so that
  // adding a started thread cannot fail and leave it unjoined.
  std::vector<std::jthread> threads GUARDED_BY(mutex);
  std::size_t startedWorkers GUARDED_BY(mutex) = 0;  // the first ones of `workers`
  // After a worker failed to start, the next attempt waits until then, so a
  // lasting shortage costs one attempt and one logged line a second.
  std::chrono::steady_clock::time_point nextWorkerStart GUARDED_BY(mutex){};
  int listenerFd GUARDED_BY(mutex) = -1;
  bool serving GUARDED_BY(mutex) = false;
  std::optional<common::Error> serveFailure GUARDED_BY(mutex);
  Server::ServingEnded servingEnded GUARDED_BY(mutex);  // startServing's, until it runs
  // The accept loop's pause after a shortage; touched on the first worker's
  // thread only.
  std::optional<Timer> acceptPause;

  // One budget cut at a time; taken before any worker's mutex.
  common::Mutex budgetMutex;
  // Clients cut off since the last line about it, which is written at most
  // once a second so that a flood of clients cannot flood the log.
  std::size_t cutSinceReport GUARDED_BY(budgetMutex) = 0;
  std::size_t largestCutSinceReport GUARDED_BY(budgetMutex) = 0;
  std::chrono::steady_clock::time_point nextCutReport GUARDED_BY(budgetMutex){};

  // Hands `message` to the error log; never throws.
  void report(std::string_view message) noexcept;
  void reportFailure(std::string_view what, const std::exception_ptr& failure) noexcept;

  // Wakes a shutdown or abandon that waits for the counts; while serving it
  // costs one load.
  void countFell() noexcept EXCLUDES(mutex) {
    if (!shuttingDown.load()) return;
    { common::MutexLock lock(mutex); }  // a waiter between its check and its wait
    changed.notifyAll();
  }

  // worker_pool.cc
  common::Status startWorker() REQUIRES(mutex);
  void runWorker(Worker& worker) noexcept;
  Worker& chooseWorker() EXCLUDES(mutex);

  // server.cc
  // Ends serving: closes the listener (once), wakes serve and reports to
  // startServing's caller.
  void finishServing(std::optional<common::Error> failure) noexcept EXCLUDES(mutex);
  // Wakes the accept loop from its pause after a shortage, so that it sees a
  // shutdown at once.
  void interruptAcceptPause() noexcept;
  // shutdown(2) on the connections that may be cut: every one, or only the
  // idle and draining ones.
  void cutConnections(bool everyOne) noexcept;

  // admission.cc: while the clients hold more than the budget, cuts off
  // the one holding the most.
  void keepToBudget() noexcept EXCLUDES(budgetMutex);

  // accept_loop.cc
  Task<void> accept(std::shared_ptr<State> self, asio::ip::tcp protocol);
  Task<void> acceptClients(std::shared_ptr<State> self, Acceptor& acceptor,
                           asio::ip::tcp protocol, std::optional<common::Error>& failure);
  // Gives an accepted client to a worker and starts serving it there.
  void admit(std::shared_ptr<State> self, common::UniqueFd client, const asio::ip::tcp& protocol);

  // connection.cc
  // Serves the client's requests until the connection is to end.
  Task<void> serveConnection(Admission admission);
  // Reads, answers (or refuses) the request that comes next, and drops a
  // body that may be dropped. `pending` is what the client sent that the
  // last request did not take.
  Task<AfterRequest> serveRequest(Admission& admission, std::string& pending);
  // Waits, idle, for a client's next request; false when the connection
  // is to end instead.
  Task<bool> awaitRequest(Admission& admission);
  // Calls the handler and writes its answer; `alsoHeld` is what the
  // connection holds besides the answer.
  Task<Answered> answer(Admission& admission, const RequestParser& parser, bool keepAlive,
                        std::size_t alsoHeld);
};

}  // namespace http
