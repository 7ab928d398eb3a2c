// As the first process of a PID namespace a program adopts every orphan in
// it and must reap them, or they stay zombies for as long as it lives; its
// own child's status must still come out as the program's exit status.
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "program_run.h"
#include "tests/support/scratch_directory.h"

namespace process_boundary {
namespace {

const std::string kUnshare = "/usr/bin/unshare";

// Leaves three orphans that end soon, counts the zombies of the namespace
// once they have ended, leaves one more orphan and ends as told.
std::string childScript(const std::string& end) {
  return "(sleep 0.2 &); (sleep 0.2 &); (sleep 0.2 &); sleep 0.8; "
         "echo zombies=$(cat /proc/[0-9]*/stat 2>/dev/null | awk '$3 == \"Z\"' | wc -l); "
         "(sleep 0.1 &); " + end;
}

bool pidNamespacesAvailable() {
  if (::geteuid() != 0 || ::access(kUnshare.c_str(), X_OK) != 0) return false;
  return runProgram({.argv = {kUnshare, "--pid", "--fork", "--mount-proc", "/bin/true"}}).exitStatus == 0;
}

TEST(FirstProcessOfPidNamespace, ReapsOrphansAndReportsItsOwnChild) {
  if (!pidNamespacesAvailable()) GTEST_SKIP() << "needs root and unshare --pid --mount-proc";
  const testsupport::ScratchDirectory scratch("first-process");
  const std::string key = scratch.write("key", std::string(43, 'A') + "=\n", 0600);
  const std::string record = scratch.write("record.json", "{}");
  struct Case {
    const char* name;
    std::vector<std::string> program;  // before the child's command
    const char* end;
    int exitStatus;
  };
  const std::vector<std::string> session = {TAVO_SESSION_BINARY, "-a", "127.0.0.1:0"};
  const std::vector<std::string> launcher = {VARLOCK_BINARY};
  const Case cases[] = {
      {"session, child exits", session, "exit 7", 7},
      {"session, child killed", session, "kill -KILL $$", 137},
      {"launcher, child exits", launcher, "exit 7", 7},
      {"launcher, child killed", launcher, "kill -KILL $$", 137},
  };
  // Side by side: each case waits most of its time.
  std::vector<std::future<Outcome>> runs;
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kUnshare, "--pid", "--fork", "--mount-proc"};
    argv.insert(argv.end(), c.program.begin(), c.program.end());
    argv.insert(argv.end(), {"/bin/sh", "-c", childScript(c.end)});
    runs.push_back(std::async(std::launch::async, [argv, &key, &record] {
      return runProgram({.argv = argv, .environment = {"VARLOCK_KEY_FILE=" + key}, .stdinPath = record});
    }));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Outcome run = runs[i].get();
    EXPECT_EQ(run.exitStatus, cases[i].exitStatus) << run.err;
    EXPECT_NE(run.out.find("zombies=0\n"), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace process_boundary
