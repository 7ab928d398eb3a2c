// What the child is started with: default signal state even though the
// session ignores SIGPIPE, the parent-death signal, and only the descriptors
// that the caller handed over (never the session's pipes or output files).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "session_process.h"
#include "tests/support/scratch_directory.h"

namespace tavo_session::process_test {
namespace {

// The probe's report lines, without the stamps.
std::vector<std::string> reportLines(const std::string& stamped) {
  std::vector<std::string> lines;
  std::istringstream in(maskStamps(stamped));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("<T> ", 0) == 0) lines.push_back(line.substr(4));
  }
  return lines;
}

std::vector<std::string> withPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

TEST(ChildAttributes, CleanSignalStateAndOnlyTheHandedDescriptors) {
  const testsupport::ScratchDirectory scratch("tavo-session-test");
  const std::string& dir = scratch.path();
  struct Case {
    const char* name;
    Fd3 fd3;
    std::vector<std::string> options;
    std::vector<std::string> fds;
  } cases[] = {
      {"plain", Fd3::closed, {}, {"fd=0", "fd=1", "fd=2"}},
      // The caller's descriptor 3 is inherited; the output files are not.
      {"pid stream and files", Fd3::pipe, {"-p", "-d", dir}, {"fd=0", "fd=1", "fd=2", "fd=3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {CHILD_PROBE_BINARY, "first", "two words"});
    const SessionOutcome run = runSession({.args = args, .fd3 = c.fd3});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const auto lines = reportLines(run.out);
    EXPECT_EQ(withPrefix(lines, "argv0="), std::vector<std::string>{std::string("argv0=") + CHILD_PROBE_BINARY});
    EXPECT_EQ(withPrefix(lines, "arg="), (std::vector<std::string>{"arg=first", "arg=two words"}));
    EXPECT_EQ(withPrefix(lines, "sigblk="), std::vector<std::string>{"sigblk=0000000000000000"});
    EXPECT_EQ(withPrefix(lines, "sigign="), std::vector<std::string>{"sigign=0000000000000000"});
    EXPECT_EQ(withPrefix(lines, "pdeathsig="), std::vector<std::string>{"pdeathsig=9"});
    EXPECT_EQ(withPrefix(lines, "ppid="), std::vector<std::string>{"ppid=" + std::to_string(run.pid)});
    EXPECT_EQ(withPrefix(lines, "fd="), c.fds);
    EXPECT_EQ(withPrefix(lines, "cwd="), std::vector<std::string>{"cwd=" + std::filesystem::current_path().string()});
  }
}

TEST(ChildAttributes, BareNameIsLookedUpInPath) {
  // argv[0] stays the name as given; the environment passes through unchanged.
  ASSERT_EQ(::setenv("TAVO_TEST_MARK", "inherited", 1), 0);
  const SessionOutcome run = runSession({.args = {"sh", "-c", "echo $0 $TAVO_TEST_MARK"}});
  ::unsetenv("TAVO_TEST_MARK");
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(maskStamps(run.out), "<T> sh inherited\n");
}

}  // namespace
}  // namespace tavo_session::process_test
