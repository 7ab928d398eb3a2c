// Children that execute a file open on a descriptor (Command::programDescriptor):
// the file checked through the descriptor is the one that runs.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/child.h"
#include "tests/support/scratch_directory.h"

namespace common {
namespace {

namespace fs = std::filesystem;

// Reads the child's standard output until end of file, retrying reads cut short by a signal. Any
// other read error ends the loop and keeps what had arrived. Taking the descriptor leaves the
// Child without it, and the UniqueFd closes it on return.
std::string outputOf(Child& child) {
  UniqueFd out = child.takeStdout();
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(out.get(), buffer, sizeof buffer)) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// The program is opened with O_PATH before its path is changed. The child must still run the probe
// that was opened, not whatever the path names at start.
TEST(ProgramDescriptor, RunsTheFileOpenedWhateverItsPathNamesByThen) {
  const testsupport::ScratchDirectory scratch("program-descriptor");
  const std::string path = scratch / "program";
  const std::string impostor = scratch.write("impostor", "#!/bin/sh\necho impostor\n", 0755);
  struct Case {
    std::string name;
    std::function<void()> afterOpening;
  } const cases[] = {
      {"the path now names another file", [&] { fs::rename(impostor, path); }},
      {"the path now names nothing", [&] { fs::remove(path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case copies the probe back first: overwrite_existing is needed because the first case
    // leaves the impostor under `path`.
    fs::copy_file(CHILD_PROBE_BINARY, path, fs::copy_options::overwrite_existing);
    UniqueFd program(::open(path.c_str(), O_PATH | O_CLOEXEC));
    ASSERT_TRUE(program.valid());
    c.afterOpening();

    Command command;
    command.program = path;
    // Only the number is passed; `program` keeps the descriptor open until after the wait.
    command.programDescriptor = program.get();
    command.out = Stdio::pipe();
    // Every other descriptor is closed in the child, but not this one
    // before its exec; being close-on-exec, it goes no further.
    command.keepDescriptors = std::vector<int>{};
    auto started = start(std::move(command));
    ASSERT_TRUE(started.ok()) << started.error().message();
    const std::string text = outputOf(*started.value());
    EXPECT_TRUE(started.value()->wait().ok());
    // argv[0] is still the path as given, even though the file is reached through the descriptor.
    EXPECT_NE(text.find("argv0=" + path + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("impostor"), std::string::npos) << text;
    // No "fd=<n>" line for the program's descriptor: it never reaches the executed program.
    EXPECT_EQ(text.find("fd=" + std::to_string(program.get()) + "\n"), std::string::npos) << text;
  }
}

// A failure to execute through the descriptor keeps its errno, and the message names `program`
// even though the descriptor was what got executed.
TEST(ProgramDescriptor, StartFailures) {
  const testsupport::ScratchDirectory scratch("program-descriptor");
  const std::string unexecutable = scratch.write("data", "not a program", 0644);
  UniqueFd data(::open(unexecutable.c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(data.valid());
  struct Case {
    std::string name;
    int fd;
    int errnum;
  } const cases[] = {
      {"a file without execute permission", data.get(), EACCES},
      {"a standard descriptor, which the child's own replaces", 1, EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Command command;
    command.program = unexecutable;
    command.programDescriptor = c.fd;
    auto started = start(std::move(command));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().systemErrno(), c.errnum) << started.error().message();
    // rfind with position 0 matches only at the start, so this checks that the message begins with
    // the prefix.
    EXPECT_EQ(started.error().message().rfind("fork/exec " + unexecutable + ": ", 0), 0u)
        << started.error().message();
  }
}

}  // namespace
}  // namespace common
