#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
  };

  explicit RunningSession(Options options);
  ~RunningSession();
  RunningSession(const RunningSession&) = delete;
  RunningSession& operator=(const RunningSession&) = delete;

  pid_t pid() const { return pid_; }

  // Whether the collected text of the stream holds `text` by `limit`; false
  // at once when the stream has ended without it.
  bool waitForText(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5),
                   bool onStderr = true);

  // When the first complete line of the stream that holds `text` came;
  // nullopt if none within `limit`.
  std::optional<Clock::time_point> waitForLine(const std::string& text, bool onStderr = true,
                                               std::chrono::milliseconds limit = std::chrono::seconds(5));

  // How many times `text` occurs in standard error so far.
  int count(const std::string& text);

  std::string err();
  std::string out();

  // The listen port from the "Starting server on 127.0.0.1:N" line; throws
  // when that line does not come.
  std::uint16_t port();

  // The session's child, from the "ChildPid:" debug line; -1 if none.
  pid_t childPid();

  // Messages of the tagged log lines (after "[tavo-session] ") that begin
  // with one of `prefixes`, in order.
  std::vector<std::string> messages(const std::vector<std::string>& prefixes);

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
  };

  void read(int fd, Stream& stream);
  void joinReaders();

  Options options_;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  Clock::time_point started_, ended_;
  std::vector<std::thread> readers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Stream out_, err_;
};

}  // namespace tavo_session::process_test
