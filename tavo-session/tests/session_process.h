#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavo_session::process_test {

// How descriptor 3 of the session is set up.
enum class Fd3 {
  closed,     // not open at all
  pipe,       // a pipe whose bytes are collected in SessionOutcome::fd3
  seqpacket,  // shared with stdout as one SOCK_SEQPACKET socket: every write is
              // one record in SessionOutcome::records, in order (stdout's and fd 3's alike)
};

struct Launch {
  std::vector<std::string> args{};  // after the program name
  // Prepend "-a 127.0.0.1:0" so that sessions running side by side never
  // compete for the default listen address.
  bool anyPort = true;
  Fd3 fd3 = Fd3::closed;
  bool stdoutAsRecords = false;   // stdout a SOCK_SEQPACKET socket (records)
  bool closeStdoutReader = false; // stdout a pipe whose reader is already gone
  std::string workingDirectory{};   // empty: the test's own
  std::string argv0{};              // empty: the binary path
  std::chrono::milliseconds readDelay{0};  // wait before reading stdout
  std::chrono::seconds limit{20}; // the session is killed after this
  // Resource limits (RLIMIT_*, soft and hard) the session starts with.
  std::vector<std::pair<int, rlim_t>> limits{};
  // stdout and stderr pipes whose open file descriptions are non-blocking,
  // as a caller (or whoever shares them) may make them.
  bool nonBlockingOutputs = false;
  // With Fd3::pipe: the pipe is full before the session starts
  // (SessionOutcome::fd3 then begins with fd3Filled bytes 'f'), and
  // non-blocking when asked.
  bool fd3Full = false;
  bool fd3NonBlocking = false;
  // Runs in the test once the session has been started, before readDelay.
  std::function<void(pid_t)> whileRunning{};
  // SIGTERM to the session this long after its start (0: never).
  std::chrono::milliseconds terminateAfter{0};
};


struct SessionOutcome {
  pid_t pid = -1;
  int waitStatus = 0;
  int exitStatus = -1;  // -1 unless it exited normally
  int signal = 0;       // the signal that ended it, if one did
  std::string out, err, fd3;
  std::size_t fd3Filled = 0;
  std::vector<std::string> records;
  std::chrono::steady_clock::duration elapsed{};
};

// Runs the built tavo-session with stdin from /dev/null and collects all it
// writes until it exits.
SessionOutcome runSession(const Launch& launch);

// Replaces every leading "YYYY/MM/DD hh:mm:ss.nnnnnnnnn " of a line with
// "<T> "; lines keep their line feeds.
std::string maskStamps(const std::string& text);

// `text` without the session's own log lines (those tagged "[tavo-session]"),
// leaving the child's stamped lines.
std::string withoutLogLines(const std::string& text);


std::string sessionBinary();

}  // namespace tavo_session::process_test
