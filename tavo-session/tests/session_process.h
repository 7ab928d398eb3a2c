#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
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
};

struct SessionOutcome {
  pid_t pid = -1;
  int waitStatus = 0;
  int exitStatus = -1;  // -1 unless it exited normally
  std::string out, err, fd3;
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

// The usage text for `program`.
std::string usageText(const std::string& program);

std::string sessionBinary();

}  // namespace tavo_session::process_test
