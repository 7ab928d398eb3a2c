#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <utility>

#include "common/unique_fd.h"
#include "common/writer.h"
#include "tavo-session/line_scanner.h"
#include "tavo-session/log_queue.h"
#include "tavo-session/session_logger.h"

namespace tavo_session {

// A close-only signal that a thread can wait on together with a descriptor:
// an eventfd that turns readable, and stays so, once closed. Thread-safe.
class OutputStopper {
 public:
  // `event`: an eventfd with a count of zero (common::Env::eventFd).
  explicit OutputStopper(common::UniqueFd event) : event_(std::move(event)) {}
  void close() noexcept;
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  // Blocks until closed.
  void wait() const noexcept;
  int fd() const noexcept { return event_.get(); }

 private:
  common::UniqueFd event_;
  std::atomic<bool> closed_{false};
};

// How long a forwarder keeps going after the stop signal.
inline constexpr std::chrono::milliseconds kOutputDrainTime{1000};

// The body of one child stream's thread, doing the work of the `linescanner`
// and `outputter` pair in one loop, so that no line pays for a hand-over
// between threads: scans `input` (the read end of the child's pipe) into
// stamped pieces and writes each piece to `output` in one write, in order,
// one piece at a time. A failed write loses that piece only.
// Reading stops while a write blocks, so a slow output slows the child through
// its full pipe.
//
// Returns at end of input or on a read error (logged through `logger` as
// "Error reading from <streamName>: <message>"), or once `stopper` has been
// closed for kOutputDrainTime while it waits for more input. Pieces already
// read when the time is up are still written; nothing later is.
void forwardOutput(Logger& logger, Logger& debug, const std::string& streamName, int input,
                   common::Writer& output, const OutputStopper& stopper);

// What one stream's forwarding works in: the scanner's buffer and the line
// buffer, made whole by the constructor. A forwarder that is given them
// needs no memory at all once it runs.
struct ForwardingBuffers {
  LineScanner scanner;
  PieceBuilder pieces;
};

// forwardOutput in buffers made beforehand: the session makes them before
// its child starts, so that a child whose session has run out of memory
// still has its output forwarded. Each stream needs buffers of its own.
//
// With `logLines` (the standard error forwarder, whose stream the session's
// own lines share) the forwarder is also their drainer: it writes the lines
// that wait there to `output` as they come, between the child's pieces, so
// that one thread writes the stream and every line on it stays whole.
void forwardOutput(Logger& logger, Logger& debug, const std::string& streamName, int input,
                   common::Writer& output, const OutputStopper& stopper,
                   ForwardingBuffers& buffers, LogQueue* logLines = nullptr);

}  // namespace tavo_session
