#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/env.h"
#include "common/error.h"
#include "http/listener.h"
#include "http/types.h"

namespace http {

// Where the server reports a failure that it contained (one connection's,
// one worker's, or a pause in accepting): one line, without a line feed.
// Called from the server's threads, one call at a time per thread.
using ErrorLog = std::function<void(std::string_view message)>;

// How long accepting pauses after a shortage of descriptors or memory: the
// first pause, then each twice the last, up to the longest. A pause is at
// least a millisecond, and the longest at least the first.
struct AcceptPauses {
  std::chrono::milliseconds first{5};
  std::chrono::milliseconds longest{1000};
};

// What all clients together may hold by default: the bytes they sent that
// wait to be parsed or make up a request's header, and the answers they
// have not read.
inline constexpr std::size_t kClientBudget = std::size_t{64} << 20;

// Plain HTTP/1.1 with keep-alive and no time limits. Every client is a task
// (a coroutine) on a small fixed set of threads, so a client costs a
// descriptor and memory in proportion to what it sent and has not read,
// never a thread, and idle keep-alive clients never hold up others. A
// handler gets its request once the header is complete; a body is dropped
// after the answer (up to kBodyDiscardLimit, else the connection closes).
// Malformed requests get 400 (431, 501, 505 where those fit) and their
// connection is closed. Without time limits, memory is the bound: when the
// clients together hold more than the client budget, the one holding the
// most is cut off (and the next, until they fit), so no client can make
// the server hold more than the budget and a client that holds little is
// served on.
//
// A failure ends no more than what it belongs to: a client's (a parse, a
// memory shortage, a handler that throws, which is answered 500) ends that
// connection; a worker that cannot start leaves its clients to the running
// ones; a shortage of descriptors or memory pauses accepting. Only a
// failure of the listener itself ends serving. Thread-safe.
class Server {
 public:
  // Threads and the descriptors the server makes itself come from `env`.
  explicit Server(Handler handler, ErrorLog errorLog = {},
                  common::Env& env = common::Env::system(), AcceptPauses acceptPauses = {},
                  std::size_t clientBudget = kClientBudget);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the first worker (its thread and its I/O context's descriptors)
  // unless it runs already, so that a caller can learn before it goes on
  // that serving can begin; serve does it otherwise.
  common::Status start();

  // Accepts on `listener` until `shutdown`
  // or a failure of the listener. Returns success only when the server was
  // shut down; clients already connected are still served afterwards. Fails
  // at once when no worker runs and the first cannot start.
  common::Status serve(Listener listener);

  // What startServing reports once serving has ended: success when the
  // server was shut down, else the listener's failure.
  using ServingEnded = std::function<void(common::Status outcome)>;

  // serve without a thread of the caller's: starts accepting on `listener`
  // (on the first worker, as serve does) and returns at once; `ended` runs
  // once, on a worker's thread, when serving ends as serve would return
  // (at once, on the caller's thread, when the server is shut down
  // already). An error return means that serving never began, and `ended`
  // does not run.
  common::Status startServing(Listener listener, ServingEnded ended);

  // Closes the listener at once, cuts idle connections, and waits up to
  // `limit` for requests in progress; connections that finish a request
  // after this close instead of waiting for the next. Fails when the limit
  // passes with requests still running (they are left to finish).
  common::Status shutdown(std::chrono::nanoseconds limit);

  // For the end of the session: cuts every connection, waits until every
  // request that reached a handler has its answer, and stops the server's
  // threads; no handler starts afterwards. After this the handler's captures
  // may be destroyed. Answers still owed then are the caller's fault: it
  // must make every handler answer (it waits for them).
  void abandon();

  // What the server's parts share; defined and used inside the library only.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace http
