#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/env.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "common/unique_fd.h"
#include "common/writer.h"

namespace tavo_session {

// The way of the session's own log lines to standard error while threads
// serve: a thread that logs (the signal task, the stopper, a ping, an HTTP
// worker) copies its line into this bounded queue and goes on, and one
// thread, the drainer (the standard error forwarder), writes the lines out
// in the order they came, each in one write. A reader of standard error
// that stops reading, or a slow job.stderr, then holds up the drainer
// alone, never the signal that a line announces.
//
// At most kCapacity bytes of lines wait. A line that finds no room is left
// out and counted, and once the drainer has written every line that waits
// it writes "Left out N log lines while standard error was blocked" in
// their place, so the lines that are there stay in order and whole.
//
// Without a drainer (before the forwarder starts, after it has ended) a
// line is written at once by the thread that made it, as nothing serves
// then but that thread. Thread-safe.
class LogQueue final : public common::Writer {
 public:
  // Bytes of waiting lines, with a few bytes of bookkeeping each: a few
  // hundred lines.
  static constexpr std::size_t kCapacity = 64 * 1024;

  // The doorbell eventfd is asked of `env`; the queue's memory is taken
  // now, so that a line needs none later. `sink` must outlive the queue.
  static common::Result<std::unique_ptr<LogQueue>> create(common::Writer& sink, common::Env& env);

  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // One whole line. With a drainer it is queued (or left out and counted)
  // and the drainer woken: this never blocks and needs no memory. Without
  // one it goes to the sink at once. Always succeeds: a line that cannot be
  // written is lost either way.
  common::Status write(std::string_view line) override;

  // The drainer's side, used by one thread at a time.
  //
  // From now on lines wait for the drainer.
  void attach() noexcept;
  // Until asked to finish: writes lines as they come. Then writes every line
  // that waits and goes back to writing lines at once.
  void drainUntilFinished() noexcept;
  // Writes every line that waits, each in one write, then the count of
  // lines left out, if any. Blocks for as long as the sink does.
  void writeWaiting() noexcept;
  // Readable when the drainer has something to do: lines, a finish, or a
  // ring of someone else's (wake).
  int doorbell() const noexcept { return doorbell_.get(); }
  // Makes the doorbell quiet again; the drainer then looks at what woke it.
  void clearDoorbell() noexcept;
  // Blocks until the doorbell rings, and clears it.
  void waitForDoorbell() noexcept;

  // From any thread: wakes the drainer, for a change of its own to look at.
  void wake() noexcept;
  // From any thread: the drainer writes what waits and stops queueing.
  void finish() noexcept;
  bool finishing() const noexcept;

 private:
  struct Entry;

  LogQueue(common::Writer& sink, common::UniqueFd doorbell, char* buffer);

  // Copies one entry in; false when it does not fit.
  bool push(std::string_view line) REQUIRES(mutex_);
  void pop() REQUIRES(mutex_);
  std::string_view front() const REQUIRES(mutex_);
  // Writes the line and the note of the `leftOut` lines before it, if any.
  void writeLine(std::uint32_t leftOut, std::string_view line) noexcept;

  common::Writer& sink_;
  common::UniqueFd doorbell_;
  // Mapped whole now, untouched: a page costs memory only once a line has
  // waited in it.
  struct Buffer {
    ~Buffer();
    char* bytes = nullptr;
    char* get() const noexcept { return bytes; }
  };
  Buffer buffer_;

  mutable common::Mutex mutex_;
  bool attached_ GUARDED_BY(mutex_) = false;
  bool finishing_ GUARDED_BY(mutex_) = false;
  // The waiting entries lie in [head_, tail_), or, once the tail has gone
  // round to the start, in [head_, wrapEnd_) and then [0, tail_).
  std::size_t head_ GUARDED_BY(mutex_) = 0;
  std::size_t tail_ GUARDED_BY(mutex_) = 0;
  std::size_t wrapEnd_ GUARDED_BY(mutex_) = 0;
  bool wrapped_ GUARDED_BY(mutex_) = false;
  std::size_t count_ GUARDED_BY(mutex_) = 0;
  // Lines left out since the last entry that got in.
  std::uint32_t leftOut_ GUARDED_BY(mutex_) = 0;
};

}  // namespace tavo_session
