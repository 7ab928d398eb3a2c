// One connection's loop, on its worker's thread from admit to close: wait
// idle for a request, read its header (RequestParser), call the handler,
// write its answer, drop its body, and again while the connection may go
// on. Bytes are read into the worker's read buffer and parsed at once;
// a connection keeps only what its parser did not take (the next request
// of a client that sends several at once), so what it holds follows what
// its client sent, and it tells the client budget so after every read.

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "http/admission.h"
#include "http/answer_writer.h"
#include "http/request_parser.h"
#include "http/server_state.h"

namespace http {
namespace {

using Admission = Server::State::Admission;

// Reads what the client sent next into its worker's read buffer, waiting
// for it through the reactor when nothing has come: how many bytes, or 0
// when the connection ended (the client left, or it was cut). The bytes
// must be taken before the task next waits, when another client's task
// may read into the same buffer.
Task<std::size_t> receive(Admission& admission) {
  Socket& socket = admission.socket();
  char* buffer = admission.worker().readBuffer.get();
  for (;;) {
    error_code error;
    const std::size_t got = socket.read_some(asio::buffer(buffer, kReadSize), error);
    if (!error) co_return got;
    if (error != asio::error::would_block) co_return 0;
    co_await socket.async_wait(asio::socket_base::wait_read,
                               asio::redirect_error(kUseAwaitable, error));
    if (error) co_return 0;
  }
}

// Gives `parser` what is pending, or else what the client sends next; false
// when the connection ended instead. What the parser does not take stays
// pending for the next request.
Task<bool> feed(Admission& admission, RequestParser& parser, std::string& pending) {
  if (!pending.empty()) {
    pending.erase(0, parser.parse(pending));
  } else {
    const std::size_t got = co_await receive(admission);
    if (got == 0) co_return false;
    const std::string_view fresh(admission.worker().readBuffer.get(), got);
    pending.assign(fresh.substr(parser.parse(fresh)));
  }
  admission.hold(parser.heldBytes() + pending.capacity());
  co_return true;
}

// Closing a socket with unread input resets the connection, and the reset
// can overtake the answer just sent. So stop writing, then read and drop
// what the client still sends for a short while.
Task<void> lingerBeforeClose(Socket& socket) {
  error_code error;
  socket.shutdown(asio::socket_base::shutdown_send, error);
  // The timer's handler may run after this task is gone; it finds the
  // socket only while the task still reads.
  auto reading = std::make_shared<Socket*>(&socket);
  struct Disarm {
    std::shared_ptr<Socket*>& reading;
    ~Disarm() { *reading = nullptr; }
  } disarm{reading};
  Timer deadline(socket.get_executor(), std::chrono::milliseconds(500));
  deadline.async_wait([reading](error_code expired) {
    if (!expired && *reading != nullptr) (*reading)->cancel(expired);
  });
  char sink[4096];
  while (!error) {
    co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(kUseAwaitable, error));
  }
  deadline.cancel();
}

}  // namespace

Task<bool> Server::State::awaitRequest(Admission& admission) {
  if (!admission.enter(Phase::idle)) co_return false;
  // Peeking waits for the first byte without taking it into a buffer, and
  // leaves it where a shutdown sees it (FIONREAD) until the phase is back
  // to reading. (A plain wait for readability can also end on an event that
  // epoll gave before the wait began, and is stale by now.)
  char first;
  error_code error;
  co_await admission.socket().async_receive(asio::buffer(&first, 1),
                                            asio::socket_base::message_peek,
                                            asio::redirect_error(kUseAwaitable, error));
  // A shutdown that began meanwhile cut this client unless it had started a
  // request, which is then served.
  admission.enter(Phase::reading);
  co_return !error;
}

Task<Server::State::Answered> Server::State::answer(Admission& admission,
                                                    const RequestParser& parser, bool keepAlive,
                                                    std::size_t alsoHeld) {
  Socket& socket = admission.socket();
  std::optional<Response> response;
  ResponseWriter::WrittenCallback written;
  {
    Unanswered pending(*this);
    if (abandoned.load()) co_return Answered{};
    auto exchange = std::make_shared<Exchange>(admission.stateHandle());
    bool handlerFailed = false;
    {
      auto writer = std::make_shared<ConnectionWriter>(socket.get_executor(), exchange);
      try {
        handler(writer, parser.request());
      } catch (...) {
        handlerFailed = true;
        reportFailure("HTTP handler", std::current_exception());
      }
      // Unless it answered (or keeps the writer to answer later), a failed
      // handler's client is told so; the connection then ends.
      if (handlerFailed) writer->send(plainAnswer(500, "500 Internal Server Error\n"));
    }
    if (!exchange->response) {
      // A later answer is posted to this worker, so it cannot come before the
      // timer is there to be cancelled.
      exchange->answered.emplace(socket.get_executor(), Timer::time_point::max());
      error_code cancelled;
      co_await exchange->answered->async_wait(asio::redirect_error(kUseAwaitable, cancelled));
    }
    response = std::move(exchange->response);
    written = std::move(exchange->written);
    if (handlerFailed) keepAlive = false;
  }
  keepAlive = keepAlive && !shuttingDown.load();
  std::optional<Answer> formatted;
  try {
    formatted.emplace(formatAnswer(std::move(*response), parser.version(), keepAlive,
                                   parser.isHead()));
  } catch (...) {
    // A header the answer cannot carry: the answer has not started, so it
    // becomes a 500.
    reportFailure("HTTP handler's answer", std::current_exception());
    keepAlive = false;
  }
  if (!formatted) {
    formatted.emplace(formatAnswer(plainAnswer(500, "500 Internal Server Error\n"),
                                   parser.version(), keepAlive, parser.isHead()));
  }
  common::Status sent = co_await writeAnswer(admission, *formatted, alsoHeld);
  if (written) {
    try {
      written(sent);
    } catch (...) {
      reportFailure("HTTP answer's callback", std::current_exception());
    }
  }
  co_return Answered{sent.ok(), keepAlive};
}

Task<Server::State::AfterRequest> Server::State::serveRequest(Admission& admission,
                                                              std::string& pending) {
  Socket& socket = admission.socket();
  // serveConnection waited for this request when nothing was pending.
  bool awaited = pending.empty();
  if (!pending.empty()) {
    // A pipelined request is already here and may be read and answered
    // without waiting, so the worker's other clients get their turn first:
    // one client's flood must not hold up another's ping.
    co_await asio::post(socket.get_executor(), kUseAwaitable);
  }
  RequestParser parser;
  while (!parser.headerDone() && !parser.failed()) {
    if (pending.empty() && !parser.started() && !std::exchange(awaited, false)) {
      // Only empty lines came: the client is idle again.
      if (!co_await awaitRequest(admission)) co_return AfterRequest::close;
    }
    if (!co_await feed(admission, parser, pending)) co_return AfterRequest::close;
  }
  if (parser.failed()) {
    std::optional<Response> refused = parser.refusal();
    if (!refused) co_return AfterRequest::close;
    parser = RequestParser();
    std::string().swap(pending);
    admission.hold(0);
    const Answer answer = formatAnswer(std::move(*refused), 11, false, false);
    const bool sent = (co_await writeAnswer(admission, answer, 0)).ok();
    co_return sent ? AfterRequest::lingerAndClose : AfterRequest::close;
  }

  // The handler is called now that the header is complete, also when a
  // body is still on its way: no handler reads one, and a ping must not
  // wait for a body that its client never sends.
  const bool bodyLeft = !parser.done();
  const bool keepAlive = parser.keepAlive();
  if (bodyLeft && keepAlive) {
    if (parser.version() >= 11 &&
        equalsIgnoringCase(parser.request().header("Expect"), "100-continue")) {
      static constexpr std::string_view kInterim = "HTTP/1.1 100 Continue\r\n\r\n";
      error_code error;
      co_await asio::async_write(socket, asio::buffer(kInterim.data(), kInterim.size()),
                                 asio::redirect_error(kUseAwaitable, error));
      if (error) co_return AfterRequest::close;
    }
  }
  const Answered answered =
      co_await answer(admission, parser, keepAlive, parser.heldBytes() + pending.capacity());
  if (!answered.written) co_return AfterRequest::close;
  if (!answered.keepAlive) {
    co_return bodyLeft || !pending.empty() ? AfterRequest::lingerAndClose : AfterRequest::close;
  }
  if (bodyLeft) {
    // The request has its answer, so a shutdown may cut it meanwhile.
    if (!admission.enter(Phase::draining)) co_return AfterRequest::lingerAndClose;
    bool open = true;
    while (open && !parser.done() && !parser.failed()) {
      open = co_await feed(admission, parser, pending);
    }
    admission.enter(Phase::reading);
    if (!open) co_return AfterRequest::close;
    // A body past the limit, or one that is not framed as it said: the
    // answer went out already, so the connection can only end.
    if (parser.failed()) co_return AfterRequest::lingerAndClose;
  }
  co_return AfterRequest::serveNext;
}

Task<void> Server::State::serveConnection(Admission admission) {
  // Set where the connection ends with the client's input unread.
  bool linger = false;
  try {
    std::string pending;
    for (;;) {
      // Waiting here, before serveRequest's frame (and its parser) exists,
      // an idle client costs its socket and this task only.
      if (pending.empty()) {
        std::string().swap(pending);
        if (!co_await awaitRequest(admission)) break;
      }
      const AfterRequest after = co_await serveRequest(admission, pending);
      if (after == AfterRequest::serveNext) continue;
      linger = after == AfterRequest::lingerAndClose;
      break;
    }
  } catch (...) {
    reportFailure("HTTP connection", std::current_exception());
  }
  if (linger) {
    try {
      co_await lingerBeforeClose(admission.socket());
    } catch (...) {
      // The connection closes now instead.
    }
  }
}

}  // namespace http
