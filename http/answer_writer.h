#pragma once

// How an answer gets from a handler to its client. A handler answers
// through a ConnectionWriter from any thread; the answer is handed to the
// connection's worker (in room the exchange keeps for it, so answering
// allocates nothing), which formats it and writes it on its own thread.
// What the client does not read at once is held against the client budget
// until it does.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "http/server_state.h"
#include "http/types.h"

namespace http {

// One request's answer, shared by the connection and the handler's writer.
struct Exchange {
  explicit Exchange(std::shared_ptr<void> owner) : server(std::move(owner)) {}
  // Keeps the server's I/O contexts, which the timer needs, for as long as a
  // handler keeps the writer.
  std::shared_ptr<void> server;

  // Set by the writer, from whichever thread answers, before it hands the
  // answer to the connection's worker; read there only.
  std::optional<Response> delivered;
  ResponseWriter::WrittenCallback deliveredWritten;

  // Touched on the connection's worker only. `answered` is made only when
  // the handler returned without answering (most answer at once), and
  // cancelled once `response` is set.
  std::optional<Timer> answered;
  std::optional<Response> response;
  ResponseWriter::WrittenCallback written;

  // Room for the one hand-over of an answer from another thread, so that
  // answering allocates nothing: a ping answered or refused while memory
  // is short (as the session ends) still reaches its connection, and a
  // writer dropped by another thread cannot throw from its destructor.
  alignas(std::max_align_t) unsigned char handOverRoom[192];
  bool handOverRoomTaken = false;  // taken by the sender, given back on the worker
};

// What a handler answers through; its answer goes to the connection's worker.
class ConnectionWriter final : public ResponseWriter {
 public:
  ConnectionWriter(Executor worker, std::shared_ptr<Exchange> exchange)
      : worker_(std::move(worker)), exchange_(std::move(exchange)) {}
  ~ConnectionWriter() override;

  using ResponseWriter::send;
  void send(Response response, WrittenCallback written) override;

 private:
  Executor worker_;
  std::shared_ptr<Exchange> exchange_;
  std::atomic<bool> sent_{false};
};

// An answer as it goes out: the status line and header fields, then the
// body (left out for HEAD).
struct Answer {
  std::string head;
  std::string body;
  bool headOnly = false;

  std::size_t size() const noexcept { return head.size() + (headOnly ? 0 : body.size()); }
};

// Formats `response` for a request of `version` (10 or 11), adding Date,
// Content-Length and the connection's fate. Throws std::invalid_argument
// for a header field that a header cannot carry (a name that is not a
// token, a value with a line break or NUL), and std::bad_alloc.
Answer formatAnswer(Response response, int version, bool keepAlive, bool headOnly);

// Writes `answer` on the admission's socket: at once as far as the socket
// takes it, the rest through the reactor, holding what is left against the
// client budget (on top of `alsoHeld`) meanwhile. The status says whether
// the client got it all.
Task<common::Status> writeAnswer(Server::State::Admission& admission, const Answer& answer,
                                 std::size_t alsoHeld);

}  // namespace http
