// Run under valgrind, which turns the clone that starts a child into a fork
// (the child gets a copy of the memory and the parent does not wait), a
// program still starts its child: a maintainer can run the programs under
// valgrind's tools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "program_run.h"

namespace process_boundary {
namespace {

bool haveValgrind() { return ::access("/usr/bin/valgrind", X_OK) == 0; }

TEST(EmulatedStart, UnderValgrindTheChildStarts) {
#ifdef PROCESS_BOUNDARY_SANITIZED
  GTEST_SKIP() << "valgrind cannot run sanitized programs";
#endif
  if (!haveValgrind()) GTEST_SKIP() << "valgrind is not installed";
  const Outcome started = runProgram(
      {.argv = {"/usr/bin/valgrind", "-q", "--tool=none", TAVO_SESSION_BINARY, "-a", "127.0.0.1:0",
                "/bin/sh", "-c", "echo started; exit 7"},
       .limit = std::chrono::seconds(60)});
  EXPECT_EQ(started.exitStatus, 7) << started.err;
  EXPECT_NE(started.out.find(" started\n"), std::string::npos) << started.out;
}

}  // namespace
}  // namespace process_boundary
