// Run under valgrind, which turns the clone that starts a child into a fork
// (the child gets a copy of the memory and the parent does not wait), a
// program still starts its child and stops it (valgrind also lacks the call
// that signals through a pidfd): a maintainer can run the programs under
// valgrind's tools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "program_run.h"
#include "tests/support/scratch_directory.h"

namespace process_boundary {
namespace {

bool haveValgrind() { return ::access("/usr/bin/valgrind", X_OK) == 0; }

TEST(EmulatedStart, UnderValgrindTheChildStartsAndStops) {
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

  // Stopped as without valgrind: SIGTERM, the child's SIGINT, its status.
  testsupport::ScratchDirectory dir("emulated-start");
  const std::vector<std::string> session = {TAVO_SESSION_BINARY, "-a", "127.0.0.1:0", "/bin/sh", "-c",
                                            "touch " + (dir / "ready") + "; exec sleep 30"};
  const Outcome plain = runProgram({.argv = session, .readyFile = dir / "ready"});
  ASSERT_TRUE(plain.ready) << plain.err;
  ::unlink((dir / "ready").c_str());
  std::vector<std::string> underValgrind = {"/usr/bin/valgrind", "-q", "--tool=none"};
  underValgrind.insert(underValgrind.end(), session.begin(), session.end());
  const Outcome stopped =
      runProgram({.argv = underValgrind, .readyFile = dir / "ready", .limit = std::chrono::seconds(60)});
  ASSERT_TRUE(stopped.ready) << stopped.err;
  EXPECT_EQ(stopped.signal, 0) << stopped.err;
  EXPECT_EQ(stopped.exitStatus, plain.exitStatus) << stopped.err;
  EXPECT_EQ(stopped.err.find("Unable to send"), std::string::npos) << stopped.err;
}

}  // namespace
}  // namespace process_boundary
