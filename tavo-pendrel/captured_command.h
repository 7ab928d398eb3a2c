#pragma once

#include <string>
#include <vector>

#include "common/child.h"
#include "common/error.h"

namespace pendrel {

// What a helper command (R, Python, id, linux-release) left behind.
struct CapturedCommand {
  std::string output;
  // Success, the start failure, or the unsuccessful end ("exit status 1").
  common::Status status;
};

// Runs `command` to its end with standard input from the null device and
// collects its standard output, or standard output and error together when
// `combined`. Started through common::start, so the child dies with us.
CapturedCommand runCaptured(common::Command command, bool combined);

// The program text under which to start an executable that was checked with
// stat(2): a bare name stays relative to the working directory instead of
// being searched on PATH, so the file that was checked is the one that runs.
std::string checkedExecutable(const std::string& binary);

// Leading and trailing blanks, tabs and line breaks removed.
std::string trimSpace(const std::string& text);

}  // namespace pendrel
