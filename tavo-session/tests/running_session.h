#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace tavo_session::process_test {

// One tavo-session process that keeps running while a test talks to it:
// stdin from /dev/null, standard error (and standard output if asked)
// collected as it comes, so a test can wait for what the session writes.
class RunningSession {
 public:
  using Clock = std::chrono::steady_clock;

  // How the destructor ends a session the test has not waited for.
  enum class End {
    kill,       // SIGKILL at once
    terminate,  // SIGTERM, SIGKILL if still running after 3 s
  };

  struct Options {
    std::vector<std::string> args{};  // after the program name, taken as given
    bool captureStdout = false;       // otherwise stdout is /dev/null
    End end = End::kill;
    // Fail the test from the destructor when the session's standard error
    // holds a sanitizer report (sanitizer builds write them there).
    bool failOnSanitizerReport = false;
    // A descriptor of the test's that the session gets as its descriptor 3
    // (-p writes there); -1: none. The test keeps its own.
    int fd3 = -1;
    // Run the session through this command (such as unshare), with the
    // session's binary and arguments after it. pid() is then the wrapper's.
    std::vector<std::string> wrapper{};
    // The capacity of the pipes that carry the session's standard output
    // and error (F_SETPIPE_SZ); 0: the system's.
    int pipeSize = 0;
    // Standard output is not read until resume(false).
    bool stdoutPaused = false;
  };

  explicit RunningSession(Options options);
  ~RunningSession();
  RunningSession(const RunningSession&) = delete;
  RunningSession& operator=(const RunningSession&) = delete;

  pid_t pid() const { return pid_; }

  // Whether the collected text of the stream holds `text` by `limit`; false
  // at once when the stream has ended without it.
  bool waitForText(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5),
                   bool onStderr = true) EXCLUDES(mutex_);

  // When the first complete line of the stream that holds `text` came;
  // nullopt if none within `limit`.
  std::optional<Clock::time_point> waitForLine(const std::string& text, bool onStderr = true,
                                               std::chrono::milliseconds limit = std::chrono::seconds(5))
      EXCLUDES(mutex_);

  // How many times `text` occurs in standard error so far.
  int count(const std::string& text) EXCLUDES(mutex_);

  std::string err() EXCLUDES(mutex_);
  std::string out() EXCLUDES(mutex_);

  // The listen port from the "Starting server on 127.0.0.1:N" line; throws
  // when that line does not come.
  std::uint16_t port() EXCLUDES(mutex_);

  // The session's child, from the "ChildPid:" debug line; -1 if none.
  pid_t childPid() EXCLUDES(mutex_);

  // Messages of the tagged log lines (after "[tavo-session] ") that begin
  // with one of `prefixes`, in order.
  std::vector<std::string> messages(const std::vector<std::string>& prefixes) EXCLUDES(mutex_);

  // Stops reading the stream until resume (a read already waiting still
  // takes what comes first), so that the session finds it full.
  void pause(bool onStderr) EXCLUDES(mutex_);
  void resume(bool onStderr) EXCLUDES(mutex_);
  // Whether the stream's pipe is full by `limit`, while it is paused.
  bool waitUntilFull(bool onStderr, std::chrono::milliseconds limit) EXCLUDES(mutex_);

  // The exit status once the session has ended (128 + N when signal N ended
  // it), then with its output fully read; nullopt if it is still running
  // after `limit`. Later calls answer the same status.
  std::optional<int> waitForExit(std::chrono::milliseconds limit);

  // From the start to the moment the session was seen to have ended.
  std::chrono::milliseconds lifetime() const;

 private:
  struct Line {
    std::string text;
    Clock::time_point time;
  };
  struct Stream {
    std::string text;
    std::vector<Line> lines;
    bool ended = false;
    bool paused = false;
    int fd = -1;  // the test's end of the pipe, while the reader has it
  };

  // Collects the stream until it ends; runs on a reader thread.
  void read(int fd, bool onStderr) EXCLUDES(mutex_);
  Stream& stream(bool onStderr) REQUIRES(mutex_) { return onStderr ? err_ : out_; }
  void joinReaders();

  // The test's own thread alone uses these.
  Options options_;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  Clock::time_point started_, ended_;
  std::vector<std::thread> readers_;

  // Shared with the reader threads.
  common::Mutex mutex_;
  common::CondVar changed_;
  Stream out_ GUARDED_BY(mutex_);
  Stream err_ GUARDED_BY(mutex_);
};

}  // namespace tavo_session::process_test
