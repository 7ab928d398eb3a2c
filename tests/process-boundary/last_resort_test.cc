// Memory that runs out around a program's work (here, copying a megabyte and
// a half of arguments in an address space that barely holds the program)
// ends the program with its stamped "Error: ..." line and its failure
// status, never in std::terminate.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "program_run.h"

namespace process_boundary {
namespace {

TEST(LastResort, MemoryThatRunsOutIsAnErrorLineAndTheFailureStatus) {
#ifdef PROCESS_BOUNDARY_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit in a small address space";
#endif
  const std::string big(120000, 'a');  // just below the kernel's limit for one argument
  struct Program {
    std::vector<std::string> argv;
    int failure;
    std::string errorLine;  // what the Error line holds
  } programs[] = {
      {{TAVO_SESSION_BINARY, "-a", "127.0.0.1:0"}, 255, "[tavo-session] Error: "},
      {{TAVO_PENDREL_BINARY}, 1, "[tavo-pendrel] Error: "},
  };
  for (Program& program : programs) {
    for (int i = 0; i < 12; ++i) program.argv.push_back(big);
    std::vector<std::pair<unsigned long, Outcome>> runs;
    // Too small for the dynamic loader: the program never ran, and neither
    // did it in any smaller space, where the loader or the kernel's set-up
    // of its stack may even die of a signal.
    unsigned long loaderFailed = 0;
    for (unsigned long megabytes = 4; megabytes <= 40; ++megabytes) {
      runs.emplace_back(megabytes, runProgram({.argv = program.argv, .addressSpace = megabytes << 20}));
      const Outcome& run = runs.back().second;
      if (run.exitStatus == 127 && run.err.find("error while loading shared libraries") != std::string::npos) {
        loaderFailed = megabytes;
      }
    }
    int ran = 0;
    for (const auto& [megabytes, run] : runs) {
      if (megabytes <= loaderFailed) continue;
      SCOPED_TRACE(program.argv[0] + " in " + std::to_string(megabytes) + " MiB");
      ++ran;
      EXPECT_EQ(run.signal, 0) << run.err.substr(0, 300);
      EXPECT_EQ(run.exitStatus, program.failure) << run.err.substr(0, 300);
      EXPECT_NE(run.err.find(program.errorLine), std::string::npos) << run.err.substr(0, 300);
      EXPECT_EQ(run.err.find("terminate called"), std::string::npos) << run.err.substr(0, 300);
    }
    EXPECT_GT(ran, 0) << program.argv[0] << " never got past the loader";
  }
}

}  // namespace
}  // namespace process_boundary
