#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/unique_fd.h"
#include "http/types.h"

namespace http {

// A bound, listening TCP socket (close-on-exec) and its local address as
// host:port.
struct Listener {
  common::UniqueFd socket;
  std::string address;
};

// Opens a TCP listener on `address` ("host:port", "[v6]:port" or ":port" for
// every interface; port 0 picks a free one). SO_REUSEADDR is set so a
// restarted session can bind next to connections in TIME_WAIT, but never
// SO_REUSEPORT: a second session on a port in use must fail here.
common::Result<Listener> listenTCP(std::string_view address);

// Plain HTTP/1.1 with keep-alive and no time limits. Every client is a task
// (a coroutine) on a small fixed set of threads, so a client costs a
// descriptor and memory in proportion to what it sent, never a thread, and
// idle keep-alive clients never hold up others. Malformed requests get 400
// and their connection is closed. Thread-safe.
class Server {
 public:
  explicit Server(Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts on `listener` until `shutdown`
  // or a failure of the listener. Returns success only when the server was
  // shut down; clients already connected are still served afterwards.
  common::Status serve(Listener listener);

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

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace http
