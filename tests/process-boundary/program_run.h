#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace process_boundary {

struct Launch {
  std::vector<std::string> argv{};       // argv[0] is the path executed
  std::vector<std::string> environment{};  // "NAME=value", added to the test's own
  std::string stdinPath = "/dev/null";
  int closedDescriptor = -1;  // 0, 1 or 2: closed when the program starts
  // When set, the program gets SIGTERM as soon as this file exists.
  std::string readyFile{};
  std::chrono::seconds limit{15};  // SIGKILL after this
  // When set, the program's address space (RLIMIT_AS, soft and hard), in bytes.
  unsigned long addressSpace = 0;
  // When set, the largest file the program may write (RLIMIT_FSIZE, soft and
  // hard), in bytes.
  unsigned long fileSize = 0;
  // When set, standard error goes to this file (made or emptied) instead of
  // a pipe.
  std::string stderrPath{};
  // The program starts with SIGCHLD ignored, as a caller may leave it.
  bool sigchldIgnored = false;
};

struct Outcome {
  int exitStatus = -1;  // -1 unless the program exited
  int signal = 0;       // the signal that ended it, if one did
  std::string out, err;  // what reached its standard output and error
  bool ready = false;    // the ready file appeared and SIGTERM was sent
  std::chrono::steady_clock::duration afterTerminate{};  // from SIGTERM to the end
};

// Runs the program with its standard output and error on pipes (except a
// closed one) and only descriptors 0 to 2 open, collecting both until it
// has ended and they are at end of input (or a second after its end).
// Safe to call from several threads at once.
Outcome runProgram(const Launch& launch);

// The whole content of a file; nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path);

// The lines of `text` that do not hold `tag`, with their line feeds.
std::string linesWithout(const std::string& text, const std::string& tag);

}  // namespace process_boundary
