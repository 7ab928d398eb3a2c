// A program whose output goes to a file that has reached the caller's file
// size limit (RLIMIT_FSIZE) gets EFBIG from its writes, as with any failed
// write, instead of dying of SIGXFSZ: it ends with the status it would have
// had with room for its output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_run.h"
#include "tests/support/scratch_directory.h"

namespace process_boundary {
namespace {

TEST(FileSizeLimit, AFullOutputFileIsAFailedWriteNotAKillingSignal) {
  testsupport::ScratchDirectory dir("file-size-limit");
  const std::string lines = "i=0; while [ $i -lt 200 ]; do echo line-$i >&2; i=$((i+1)); done; exit 3";
  struct Program {
    std::vector<std::string> argv;
    std::string stdinPath = "/dev/null";
  } programs[] = {
      // The child's lines, stamped, pass the limit.
      {{TAVO_SESSION_BINARY, "-a", "127.0.0.1:0", "sh", "-c", lines}},
      // Each program's own error message passes it.
      {{TAVO_PENDREL_BINARY, "--no-such-option"}},
      {{VARLOCK_BINARY, "/bin/true"}, dir.write("record", "not a record")},
  };
  for (const Program& program : programs) {
    SCOPED_TRACE(program.argv[0]);
    const std::string errPath = dir / "err";
    const Outcome roomy = runProgram(
        {.argv = program.argv, .stdinPath = program.stdinPath, .stderrPath = errPath});
    ASSERT_EQ(roomy.signal, 0);
    ASSERT_NE(roomy.exitStatus, 0);
    const std::string everything = readFile(errPath).value_or("");
    ASSERT_GT(everything.size(), 16u);

    const Outcome limited = runProgram({.argv = program.argv,
                                        .stdinPath = program.stdinPath,
                                        .fileSize = 16,
                                        .stderrPath = errPath});
    EXPECT_EQ(limited.signal, 0);
    EXPECT_EQ(limited.exitStatus, roomy.exitStatus);
    EXPECT_EQ(readFile(errPath), everything.substr(0, 16));
  }
}

}  // namespace
}  // namespace process_boundary
