/*
 * Tests common::start, Child::wait and Child::signal, output and lookPath. Most tests run a probe
 * program whose standard output is "key=value" lines, which parseReport and values turn into lists
 * in report order. The tests check what a child inherits (signal state, descriptors, environment,
 * working directory, descriptor limit), the errno and message of each start failure, wait statuses
 * and reaping, and starts under signals, threads and tracing. Tests that change process-wide state
 * (signal mask and dispositions, subreaper, working directory, environment) put it back before
 * their assertions where they can. Tests that close standard descriptors, trace or die run that
 * part in a forked helper.
 */
#include "common/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/exit_status.h"
#include "tests/support/faulty_env.h"
#include "tests/support/scratch_directory.h"

namespace common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The probe's path, given to the build as CHILD_PROBE_BINARY.
const std::string kProbe = CHILD_PROBE_BINARY;

// The probe's report: every "key=value" line, values in order.
std::multimap<std::string, std::string> parseReport(const std::string& text) {
  std::multimap<std::string, std::string> report;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::size_t equals = line.find('=');
    // Splits at the first '=', so the probe line "env=B=x=y" becomes key "env" and value "B=x=y".
    // A multimap keeps equal keys in insertion order, which is the order of the report.
    if (equals != std::string::npos) report.emplace(line.substr(0, equals), line.substr(equals + 1));
  }
  return report;
}

// Empty when the probe reported nothing under `key`.
std::vector<std::string> values(const std::multimap<std::string, std::string>& report, const std::string& key) {
  std::vector<std::string> found;
  auto [begin, end] = report.equal_range(key);
  for (auto it = begin; it != end; ++it) found.push_back(it->second);
  return found;
}

// Same loop as in the descriptor tests. The caller keeps ownership of `fd`, which is not closed
// here.
std::string readToEnd(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// This process's descriptors without close-on-exec (the test runner may
// pass some of its own).
std::set<std::string> inheritableDescriptorNames() {
  std::set<std::string> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // A number that was listed but is no longer open makes F_GETFD fail, and it is left out.
    int fd = std::atoi(entry.path().filename().c_str());
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(std::to_string(fd));
  }
  return fds;
}

// Only the program and its arguments are set; every other Command field keeps its default.
Command probe(std::vector<std::string> args) {
  Command command;
  command.program = kProbe;
  command.args = std::move(args);
  return command;
}

// Whatever this process has blocked or ignored, and whichever descriptors it
// holds close-on-exec, the child starts clean; a descriptor this process
// holds without close-on-exec is what a caller means to pass on.
TEST(StartTest, ChildGetsDefaultSignalsPdeathsigAndOnlyInheritableDescriptors) {
  sigset_t blocked, previousMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  // The mask and the two ignored dispositions are saved so that they can be put back right after
  // the start.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
  struct sigaction ignore {}, previousInt{}, previousUsr2{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &previousInt);
  sigaction(SIGUSR2, &ignore, &previousUsr2);
  ignoreWriteSignals();

  // F_DUPFD puts a copy at 40 or above without close-on-exec, so `stray` is a descriptor meant to
  // be inherited.
  UniqueFd stray(fcntl(open("/dev/null", O_RDONLY | O_CLOEXEC), F_DUPFD, 40));  // without close-on-exec
  // Kept close-on-exec: it must not show up among the child's descriptors.
  UniqueFd hidden(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(stray.valid());
  ASSERT_TRUE(hidden.valid());

  // An argument with a space and an empty one check that each argument reaches the child whole.
  Command command = probe({"first arg", "", "--env"});
  command.out = Stdio::pipe();
  // The given environment replaces this process's own. An empty value and a value holding '=' must
  // come through as written.
  command.environment = std::vector<std::string>{"A=1", "EMPTY=", "B=x=y"};
  Result<std::unique_ptr<Child>> started = start(command);

  // Restored before the first ASSERT below, so a failing start cannot leave the test runner with
  // these signals blocked or ignored.
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  sigaction(SIGINT, &previousInt, nullptr);
  sigaction(SIGUSR2, &previousUsr2, nullptr);
  ASSERT_TRUE(started.ok()) << started.error().message();
  Child& child = *started.value();
  UniqueFd out = child.takeStdout();
  ASSERT_TRUE(out.valid());
  // Read to end of file before the wait, so the probe never blocks on a full pipe.
  std::string text = readToEnd(out.get());
  EXPECT_TRUE(child.wait().ok());

  auto report = parseReport(text);
  EXPECT_EQ(values(report, "argv0"), std::vector<std::string>{kProbe});
  EXPECT_EQ(values(report, "arg"), (std::vector<std::string>{"first arg", "", "--env"}));
  // The probe prints each set as 16 hex digits. All zeros means that nothing this process blocked
  // or ignored reached the child.
  EXPECT_EQ(values(report, "sigblk"), std::vector<std::string>{"0000000000000000"});
  EXPECT_EQ(values(report, "sigign"), std::vector<std::string>{"0000000000000000"});
  EXPECT_EQ(values(report, "pdeathsig"), std::vector<std::string>{std::to_string(SIGKILL)});
  // The child's parent is this process, not some intermediate one.
  EXPECT_EQ(values(report, "ppid"), std::vector<std::string>{std::to_string(getpid())});
  EXPECT_EQ(values(report, "env"), (std::vector<std::string>{"A=1", "EMPTY=", "B=x=y"}));
  std::set<std::string> fds;
  for (const std::string& fd : values(report, "fd")) fds.insert(fd);
  // Taken after the start: this process's inheritable descriptors plus 0 to 2. It must contain
  // `stray`, and nothing else the child saw may be added.
  std::set<std::string> expected = inheritableDescriptorNames();
  expected.insert({"0", "1", "2"});
  EXPECT_TRUE(expected.count(std::to_string(stray.get())));
  EXPECT_EQ(fds, expected)
      << "the close-on-exec descriptor " << hidden.get() << " and our pipe ends must not leak";
}

// A program that names the descriptors its children keep (those its caller
// passed on, taken at its start) gives them nothing it opened itself, with
// or without close-on-exec: a socket that a library accepted without it
// while the child was being started stays with the program.
TEST(StartTest, KeepDescriptorsPassesOnlyThoseNamed) {
  // Inheritable and open before the snapshot below, so it must be passed on.
  UniqueFd passed(fcntl(open("/dev/null", O_RDONLY | O_CLOEXEC), F_DUPFD, 40));
  ASSERT_TRUE(passed.valid());
  const std::optional<std::vector<int>> taken = common::inheritableDescriptors();
  ASSERT_TRUE(taken.has_value());
  const std::vector<int>& atStart = *taken;
  EXPECT_NE(std::find(atStart.begin(), atStart.end(), passed.get()), atStart.end());
  // Opened after the snapshot and, like `passed`, without close-on-exec; only its absence from
  // keepDescriptors keeps it out of the child.
  UniqueFd openedLater(fcntl(open("/dev/null", O_RDONLY | O_CLOEXEC), F_DUPFD, 50));
  ASSERT_TRUE(openedLater.valid());
  EXPECT_EQ(fcntl(openedLater.get(), F_GETFD) & FD_CLOEXEC, 0);

  Command command = probe({});
  command.out = Stdio::pipe();
  // With keepDescriptors set, the child gets 0 to 2 plus exactly these numbers.
  command.keepDescriptors = atStart;
  Result<std::unique_ptr<Child>> started = start(command);
  ASSERT_TRUE(started.ok()) << started.error().message();
  UniqueFd out = (*started)->takeStdout();
  const std::string text = readToEnd(out.get());
  EXPECT_TRUE((*started)->wait().ok());
  std::set<std::string> fds;
  for (const std::string& fd : values(parseReport(text), "fd")) fds.insert(fd);
  std::set<std::string> expected{"0", "1", "2"};
  for (int fd : atStart) expected.insert(std::to_string(fd));
  EXPECT_EQ(fds, expected) << "descriptor " << openedLater.get() << " was opened after the start";
}

TEST(StartTest, InheritsEnvironmentAndWorkingDirectoryByDefault) {
  // Set just before the start and removed right after it, before any assertion, so the runner's
  // environment is left as it was.
  ASSERT_EQ(setenv("CHILD_TEST_MARKER", "here and now", 1), 0);
  // The second argument of output chooses whether standard error joins standard output (see
  // OutputTest); here it does not.
  Result<Output> result = output(probe({"--env"}), false);
  unsetenv("CHILD_TEST_MARKER");
  ASSERT_TRUE(result.ok()) << result.error().message();
  auto report = parseReport(result->text);
  auto env = values(report, "env");
  EXPECT_NE(std::find(env.begin(), env.end(), "CHILD_TEST_MARKER=here and now"), env.end());
  EXPECT_EQ(values(report, "cwd"), std::vector<std::string>{fs::current_path().string()});
}

TEST(StartTest, OpenFilesSoftLimitIsSetInTheChildOnly) {
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  // A hard limit of at least 64 makes the "64" case valid.
  ASSERT_GE(ours.rlim_max, 64u);
  struct Case {
    std::optional<rlim_t> limit;
    std::string soft;  // "" when the start must fail
  } cases[] = {
      {std::nullopt, std::to_string(ours.rlim_cur)},
      {64, "64"},
      {ours.rlim_max, std::to_string(ours.rlim_max)},
      {ours.rlim_max + 1, ""},  // above the hard limit
  };
  for (const auto& c : cases) {
    // The failing case traces as an empty string.
    SCOPED_TRACE(c.soft);
    Command command;
    command.program = "/bin/sh";
    command.args = {"-c", "ulimit -Sn; ulimit -Hn"};
    command.openFilesSoftLimit = c.limit;
    Result<Output> result = output(command, false);
    if (c.soft.empty()) {
      ASSERT_FALSE(result.ok());
      // A soft limit above the hard one is refused inside the child before its exec, and the start
      // reports EINVAL.
      EXPECT_EQ(result.error().systemErrno(), EINVAL) << result.error().message();
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result->text, c.soft + "\n" + std::to_string(ours.rlim_max) + "\n");
  }
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  // Only the child ran prlimit, so this process's own soft limit is unchanged.
  EXPECT_EQ(after.rlim_cur, ours.rlim_cur) << "only the child's limit changes";
}

TEST(StartTest, EnvironmentWithNulFailsBeforeStarting) {
  Command command = probe({});
  // The count constructor keeps the embedded NUL, which a C string literal alone would cut off.
  command.environment = std::vector<std::string>{"GOOD=1", std::string("BAD=a\0b", 7)};
  Result<std::unique_ptr<Child>> started = start(command);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), "exec: environment variable contains NUL");
  EXPECT_EQ(started.error().systemErrno(), EINVAL);
}

TEST(StartTest, StartErrorsKeepTheirErrno) {
  testsupport::ScratchDirectory dir("child-test");
  // Mode 0600 has no execute bit (EACCES); the script is executable but lacks a "#!" line
  // (ENOEXEC); a directory gives EACCES.
  fs::path notExecutable = dir.write("plain", "#!/bin/sh\nexit 0\n", 0600);
  fs::path noShebang = dir.write("script", "echo hello\n", 0700);
  fs::path subdir = dir / "subdir";
  fs::create_directory(subdir);
  // A descriptor number that nothing holds: the child fails to make it its
  // standard output, before its exec.
  const UniqueFd nullDevice(open("/dev/null", O_RDONLY | O_CLOEXEC));
  // The lowest free number at or above 600 is taken and then released, so `closed` names a
  // descriptor that nothing holds.
  const int closed = fcntl(nullDevice.get(), F_DUPFD_CLOEXEC, 600);
  ASSERT_GE(closed, 0);
  close(closed);
  struct Case {
    std::string program;
    int expectedErrno;
    std::string message;
    Stdio out = Stdio::inherit();
  };
  // Failures inside the child read "fork/exec <program>: <error text>", while a name without a
  // slash that the search cannot find reads "exec: ...".
  const Case cases[] = {
      {kProbe, EBADF, "fork/exec " + kProbe + ": bad file descriptor", Stdio::descriptor(closed)},
      {dir / "missing", ENOENT,
       "fork/exec " + (dir / "missing") + ": no such file or directory"},
      {notExecutable.string(), EACCES, "fork/exec " + notExecutable.string() + ": permission denied"},
      {noShebang.string(), ENOEXEC, "fork/exec " + noShebang.string() + ": exec format error"},
      {subdir.string(), EACCES, "fork/exec " + subdir.string() + ": permission denied"},
      {"surely-no-such-program-here", ENOENT,
       "exec: \"surely-no-such-program-here\": executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    Command command;
    command.program = c.program;
    command.out = c.out;
    // Each case builds a fresh Command, so only the first sets standard output.
    Result<std::unique_ptr<Child>> result = start(command);
    ASSERT_FALSE(result.ok()) << c.program;
    EXPECT_EQ(result.error().systemErrno(), c.expectedErrno) << c.program;
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(LookPathTest, SearchRules) {
  testsupport::ScratchDirectory dir("child-test");
  dir.write("bin/tool", "#!/bin/sh\n", 0700);
  dir.write("other/tool", "#!/bin/sh\n", 0700);
  dir.write("noexec/tool", "#!/bin/sh\n", 0400);
  fs::create_directories(dir / "isdir/tool");
  const std::string bin = dir / "bin";
  const std::string other = dir / "other";
  const std::string noexec = dir / "noexec";
  const std::string isdir = dir / "isdir";

  fs::path previous = fs::current_path();
  // Relative search elements such as "bin" are resolved against the scratch directory from here
  // on.
  fs::current_path(dir.path());
  struct Case {
    std::string searchPath;
    bool refuseRelative;
    std::string found;  // empty: fails with `error`
    std::string error;
  };
  const std::string notFound = "exec: \"tool\": executable file not found in $PATH";
  const std::string relative = "exec: \"tool\": cannot run executable found relative to current directory";
  const Case cases[] = {
      {bin, false, bin + "/tool", ""},
      {noexec + ":" + isdir + ":" + other + ":" + bin, true, other + "/tool", ""},
      {noexec + ":" + isdir, false, "", notFound},
      {"", false, "", notFound},
      {"bin", false, "bin/tool", ""},
      {"bin", true, "", relative},
      {"nothing-here:bin:" + other, true, "", relative},
      {other + ":bin", true, other + "/tool", ""},  // the first match decides
      {"/nonexistent:", true, "", notFound},        // "." holds no tool
  };
  for (const Case& c : cases) {
    Result<std::string> found = lookPath("tool", c.searchPath, c.refuseRelative);
    if (c.found.empty()) {
      ASSERT_FALSE(found.ok()) << c.searchPath;
      EXPECT_EQ(found.error().message(), c.error) << c.searchPath;
      // A relative match that is refused carries errno 0. Only "not found" carries ENOENT.
      EXPECT_EQ(found.error().systemErrno(), c.error == notFound ? ENOENT : 0) << c.searchPath;
    } else {
      ASSERT_TRUE(found.ok()) << c.searchPath << ": " << found.error().message();
      EXPECT_EQ(found.value(), c.found) << c.searchPath;
    }
  }

  // An empty element means the working directory.
  fs::current_path(dir / "bin");
  // Working in "bin", the empty element between the colons stands for ".", which matches before
  // `other` does. With refuseRelative set, the same search fails instead.
  Result<std::string> dot = lookPath("tool", "/nonexistent::" + other, false);
  ASSERT_TRUE(dot.ok());
  EXPECT_EQ(dot.value(), "./tool");
  EXPECT_FALSE(lookPath("tool", "/nonexistent::" + other, true).ok());
  fs::current_path(previous);
}

// The program is a bare name found through searchPath. The child must see argv[0] as that name,
// not as the full path that was found.
TEST(StartTest, SearchPathKeepsArgvZeroAsGiven) {
  fs::path probePath(kProbe);
  Command command;
  command.program = probePath.filename().string();
  command.searchPath = "/nonexistent:" + probePath.parent_path().string();
  command.refuseRelativePathMatch = true;
  Result<Output> result = output(command, false);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(values(parseReport(result->text), "argv0"), std::vector<std::string>{command.program});
}

TEST(StartTest, StdinPipeAndStandardDescriptorChoices) {
  Command command = probe({"--stdin", "--stderr", "to stderr"});
  command.in = Stdio::pipe();
  command.out = Stdio::pipe();
  testsupport::ScratchDirectory dir("child-test");
  UniqueFd errFile(open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  // Standard error goes to a file rather than a pipe, so there is no stderr pipe end to take.
  command.err = Stdio::descriptor(errFile.get());
  Result<std::unique_ptr<Child>> started = start(command);
  ASSERT_TRUE(started.ok()) << started.error().message();
  Child& child = *started.value();
  UniqueFd in = child.takeStdin();
  UniqueFd out = child.takeStdout();
  ASSERT_TRUE(in.valid());
  EXPECT_FALSE(child.takeStderr().valid());
  // More than a pipe buffer, written beside the reader.
  std::string payload(200000, 'p');
  std::thread writer([&] {
    std::string_view rest = payload;
    while (!rest.empty()) {
      ssize_t written = write(in.get(), rest.data(), rest.size());
      if (written <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    // Closing the write end gives the probe end of file, after which it reports how many bytes it
    // read.
    in.reset();
  });
  std::string text = readToEnd(out.get());
  writer.join();
  EXPECT_TRUE(child.wait().ok());
  EXPECT_EQ(values(parseReport(text), "stdin-bytes"), std::vector<std::string>{"200000"});
  std::ifstream errText(dir / "err");
  std::string line;
  std::getline(errText, line);
  EXPECT_EQ(line, "to stderr");
}

TEST(StartTest, NullDeviceStdinReadsEmpty) {
  Command command = probe({"--stdin"});
  // The null device gives end of file at once, so the probe reads 0 bytes.
  command.in = Stdio::nullDevice();
  Result<Output> result = output(command, false);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(values(parseReport(result->text), "stdin-bytes"), std::vector<std::string>{"0"});
}

// With descriptors 0 to 2 closed, the pipes the library creates take those
// numbers; setting up the child's standard descriptors must not mix them up.
TEST(StartTest, WorksWhenThisProcessHasNoStandardDescriptors) {
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  UniqueFd reportRead(report[0]);
  // The helper's summary goes out on this copy of the write end, at 50 or above.
  int moved = fcntl(report[1], F_DUPFD_CLOEXEC, 50);
  close(report[1]);
  // Forked so that closing 0 to 2 touches only the helper. Exit codes 10 to 13 tell which of its
  // steps failed.
  pid_t helper = fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    close(0);
    close(1);
    close(2);
    Command command = probe({"--stdin", "--stderr", "err-line"});
    command.in = Stdio::pipe();
    command.out = Stdio::pipe();
    command.err = Stdio::pipe();
    Result<std::unique_ptr<Child>> started = start(command);
    if (!started) _exit(10);
    Child& child = *started.value();
    UniqueFd in = child.takeStdin();
    if (write(in.get(), "abc", 3) != 3) _exit(11);
    // Closing standard input gives the probe end of file after 3 bytes.
    in.reset();
    UniqueFd err = child.takeStderr();
    std::string text = readToEnd(child.takeStdout().get());
    std::string errText = readToEnd(err.get());
    if (!child.wait().ok()) _exit(12);
    std::string summary = text + "stderr:" + errText;
    if (write(moved, summary.data(), summary.size()) < 0) _exit(13);
    _exit(0);
  }
  // The parent keeps no write end, so the read below ends once the helper exits.
  close(moved);
  std::string summary = readToEnd(reportRead.get());
  int status = 0;
  ASSERT_EQ(waitpid(helper, &status, 0), helper);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto reportLines = parseReport(summary);
  EXPECT_EQ(values(reportLines, "stdin-bytes"), std::vector<std::string>{"3"});
  EXPECT_NE(summary.find("stderr:err-line\n"), std::string::npos) << summary;
}

// Each outcome is an error of kind childStatus whose value() is the raw wait status. A death by
// signal N maps to exit status 128 + N, so SIGTERM (15) gives 143. wait also leaves the child
// marked as reaped.
TEST(WaitTest, OutcomesAsErrorsWithWaitStatus) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    int exitStatus;
  };
  const Case cases[] = {
      {{"--exit", "3"}, "exit status 3", 3},
      {{"--exit", "255"}, "exit status 255", 255},
      {{"--kill", "15"}, "signal: terminated", 143},
      {{"--kill", "9"}, "signal: killed", 137},
      {{"--kill", "2"}, "signal: interrupt", 130},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<Child>> started = start(probe(c.args));
    ASSERT_TRUE(started.ok());
    Status waited = (*started)->wait();
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error().kind(), Error::Kind::childStatus);
    EXPECT_EQ(waited.error().message(), c.message);
    EXPECT_EQ(exitStatusFromWaitStatus(waited.error().value()), c.exitStatus);
    EXPECT_TRUE((*started)->reaped());
  }
}

// Orphans handed to this process (here as a subreaper, as they would be to
// the first process of a PID namespace) are reaped while it waits for its
// own child, whose status still comes out whole; without being asked, the
// wait leaves every other child alone.
TEST(WaitTest, ReapsOtherChildrenOnlyWhenAskedAndKeepsItsOwnStatus) {
  // As a subreaper, this process is handed orphaned descendants, and adoptedChildren then reports
  // Adopted::reap.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  EXPECT_EQ(adoptedChildren(), Adopted::reap);
  struct Case {
    Adopted adopted;
    const char* end;
    const char* message;
    bool zombiesLeft;
  };
  const Case cases[] = {
      {Adopted::reap, "exit 7", "exit status 7", false},
      {Adopted::reap, "kill -KILL $$", "signal: killed", false},
      {Adopted::leave, "exit 7", "exit status 7", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    Command command;
    command.program = "/bin/sh";
    // Five orphans that end long before the shell does.
    command.args = {"-c", std::string("for i in 1 2 3 4 5; do (sleep 0.05 &); done; sleep 0.5; ") + c.end};
    Result<std::unique_ptr<Child>> started = start(command);
    ASSERT_TRUE(started.ok()) << started.error().message();
    Status waited = (*started)->wait(c.adopted);
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error().kind(), Error::Kind::childStatus);
    EXPECT_EQ(waited.error().message(), c.message);
    siginfo_t info{};
    // WNOWAIT looks for an ended child without reaping it; si_pid stays 0 when none has ended. The
    // five orphans remain zombies only with Adopted::leave.
    const bool zombiesLeft = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
    EXPECT_EQ(zombiesLeft, c.zombiesLeft);
    // Reaps whatever is left, so the next case starts with no children.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  // Once the subreaper flag is cleared, adoptedChildren goes back to Adopted::leave.
  EXPECT_EQ(adoptedChildren(), Adopted::leave);
}

TEST(SignalTest, DeliversWhileRunningAndAnswersProcessDoneAfterReaping) {
  Result<std::unique_ptr<Child>> started = start(probe({"--sleep", "30"}));
  ASSERT_TRUE(started.ok());
  Child& child = *started.value();
  EXPECT_FALSE(child.reaped());
  // Another thread keeps signalling while this one waits: once reaped, no
  // signal may go out, whatever the timing.
  std::atomic<bool> stop{false};
  std::atomic<int> doneAnswers{0};
  // Sends SIGTERM about once a millisecond. The first one ends the 30 s sleep, and every send
  // after the reap must answer processDone.
  std::thread signaller([&] {
    while (!stop) {
      Status sent = child.signal(SIGTERM);
      if (!sent.ok()) {
        EXPECT_EQ(sent.error().kind(), Error::Kind::processDone) << sent.error().message();
        ++doneAnswers;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  Status waited = child.wait();
  // About ten more sends after the reap, so at least one processDone answer is expected.
  std::this_thread::sleep_for(10ms);
  stop = true;
  signaller.join();
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().message(), "signal: terminated");
  EXPECT_GT(doneAnswers.load(), 0);
  // A signal sent well after the reap is refused with the fixed message, not delivered to the PID.
  Status after = child.signal(SIGKILL);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().kind(), Error::Kind::processDone);
  EXPECT_EQ(after.error().message(), "process already finished");
}

TEST(OutputTest, CombinedKeepsWriteOrderAndSeparateCollectsStderr) {
  Result<Output> combined =
      output(probe({"--stdout", "one", "--stderr", "two", "--stdout", "three", "--exit", "4"}), true);
  ASSERT_TRUE(combined.ok());
  std::string text = combined->text;
  EXPECT_NE(text.find("one\ntwo\nthree\n"), std::string::npos) << text;
  ASSERT_FALSE(combined->status.ok());
  EXPECT_EQ(combined->status.error().message(), "exit status 4");

  Command command = probe({"--stdout", "one", "--stderr", "two"});
  // With its own pipe, standard error goes into errorText and stays out of the text.
  command.err = Stdio::pipe();
  Result<Output> separate = output(command, false);
  ASSERT_TRUE(separate.ok());
  EXPECT_EQ(separate->text.find("\ntwo\n"), std::string::npos) << separate->text;
  EXPECT_NE(separate->text.find("\none\n"), std::string::npos) << separate->text;
  EXPECT_EQ(separate->errorText, "two\n");
  EXPECT_TRUE(separate->status.ok());

  Command missing;
  missing.program = "/nonexistent/program";
  // When the program cannot run, the Result itself fails, keeping the errno, rather than carrying
  // a failed status.
  Result<Output> failed = output(missing, true);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().systemErrno(), ENOENT);
}

// Both streams fuller than a pipe: output reads them together, so a child
// that fills its standard error while we read its standard output (or the
// other way round) never stalls.
TEST(OutputTest, ReadsBothStreamsBeyondAPipesCapacity) {
  Command command;
  command.program = "/bin/sh";
  // 300000 bytes go to standard error before any byte reaches standard output. Reading standard
  // output to its end first would leave the child blocked on the full stderr pipe.
  command.args = {"-c", "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 200000 /dev/zero | tr '\\0' o"};
  command.err = Stdio::pipe();
  Result<Output> ran = output(command, false);
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  EXPECT_TRUE(ran->status.ok());
  EXPECT_EQ(ran->errorText, std::string(300000, 'e'));
  EXPECT_EQ(ran->text, std::string(200000, 'o'));
}

// The pipes of a start come from the Env: a refusal is the start's error,
// and no child runs.
TEST(StartTest, RefusedPipeFailsTheStartWithoutAChild) {
  struct Case {
    const char* name;
    // 1 refuses the first pipe request (stdout) and 2 the second (stderr). In each case, no pipe
    // is requested after the refusal.
    int refused;  // which pipe request: the stdout pipe comes before the stderr pipe
  } cases[] = {{"the child's stdout pipe", 1}, {"the child's stderr pipe", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::ScratchDirectory scratch("refused-pipe");
    test_support::FaultyEnv env;
    env.refuse(test_support::FaultyEnv::Kind::pipe, c.refused, EMFILE);
    // If the probe ever ran, it would create the marker file.
    Command command = probe({"--touch", scratch.path() + "/ran"});
    command.out = Stdio::pipe();
    command.err = Stdio::pipe();
    Result<std::unique_ptr<Child>> started = start(std::move(command), env);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message(), "pipe: too many open files");
    EXPECT_EQ(started.error().systemErrno(), EMFILE);
    EXPECT_EQ(env.requests(test_support::FaultyEnv::Kind::pipe), c.refused);
    // Gives a child that was wrongly started time to create the marker.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(scratch.path() + "/ran"));
  }
}

// A child shares this process's memory until it executes. Signals keep
// coming, at the starting thread and at each new child the moment it shows,
// while children start: a handler of ours never runs in a child (it would
// run there on the child's stack, in our memory), and every start succeeds.
std::atomic<pid_t> handlerProcess{0};
// Counts of handler runs, split by whether the process running the handler is this one.
std::atomic<int> handledHere{0};
std::atomic<int> handledInAChild{0};

void countWhereHandled(int) {
  // The PID comes straight from the kernel. A child that shares this memory gets its own PID here,
  // so a handler run there counts as in a child.
  if (static_cast<pid_t>(::syscall(SYS_getpid)) == handlerProcess.load()) {
    handledHere.fetch_add(1);
  } else {
    handledInAChild.fetch_add(1);
  }
}

// The children that thread `tid` of this process has created and not reaped.
std::vector<pid_t> childrenOf(pid_t tid) {
  // The file holds PIDs separated by spaces. At most 511 bytes are read, and parsing stops at the
  // first text that is not a number. When the file cannot be opened or read, the list is empty.
  std::vector<pid_t> children;
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/children";
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return children;
  char text[512];
  const ssize_t got = ::read(file.get(), text, sizeof text - 1);
  if (got <= 0) return children;
  text[got] = '\0';
  for (char* next = text; *next != '\0';) {
    char* end = nullptr;
    const long pid = std::strtol(next, &end, 10);
    if (end == next) break;
    children.push_back(static_cast<pid_t>(pid));
    next = end;
  }
  return children;
}

TEST(StartTest, SignalsArrivingDuringStartsRunNoHandlerInTheChild) {
  handlerProcess = getpid();
  handledHere = 0;
  handledInAChild = 0;
  struct sigaction handler {}, previous{};
  handler.sa_handler = countWhereHandled;
  handler.sa_flags = SA_RESTART;
  // SA_RESTART lets system calls cut short by the handler resume. SIGURG is saved so that it can
  // be put back after the test.
  ASSERT_EQ(sigaction(SIGURG, &handler, &previous), 0);  // SIGURG: ignored by default, so children live on

  // Signals are aimed at this thread with tgkill, because the starts run here.
  const pid_t starter = gettid();
  std::atomic<bool> done{false};
  std::atomic<int> sentToChildren{0};
  // Loops without sleeping, so signals also land in the short window between a child's creation
  // and its exec.
  std::thread signaller([&] {
    while (!done) {
      ::syscall(SYS_tgkill, getpid(), starter, SIGURG);
      for (pid_t child : childrenOf(starter)) {
        if (kill(child, SIGURG) == 0) sentToChildren.fetch_add(1);
      }
    }
  });
  int failures = 0;
  // Up to 300 starts; the loop stops after five failures so that the output stays short.
  for (int i = 0; i < 300 && failures < 5; ++i) {
    Command command;
    command.program = "/bin/true";
    Result<std::unique_ptr<Child>> started = start(command);
    if (!started.ok()) {
      ++failures;
      ADD_FAILURE() << "start " << i << ": " << started.error().message();
      continue;
    }
    Status waited = (*started)->wait();
    if (!waited.ok()) {
      ++failures;
      ADD_FAILURE() << "child " << i << ": " << waited.error().message();
    }
  }
  done = true;
  signaller.join();
  // Put back only after the signaller has stopped, so that no SIGURG arrives once the handler is
  // gone.
  sigaction(SIGURG, &previous, nullptr);
  EXPECT_EQ(handledInAChild.load(), 0);
  EXPECT_GT(handledHere.load(), 0) << "no signal reached the starting thread";
  // Shows that children were actually caught while they could still have run a handler.
  EXPECT_GT(sentToChildren.load(), 0) << "no signal reached a child";
}

// Starts may run in several threads at once while others allocate and free:
// each start has its own stack and plan, so what every child runs and
// reports belongs to the start that made it, and nobody's memory changes.
TEST(StartTest, ThreadsStartChildrenAtOnceWhileOthersAllocate) {
  std::atomic<bool> stop{false};
  std::atomic<int> corrupted{0};
  std::vector<std::thread> allocators;
  for (int t = 0; t < 2; ++t) {
    // Each thread fills blocks with its own letter and checks them. A byte changed by anything
    // else counts as corrupted.
    allocators.emplace_back([&, t] {
      const char fill = static_cast<char>('a' + t);
      while (!stop) {
        std::vector<std::string> blocks;
        // Sizes 16, 32, and so on up to 65536: thirteen blocks a round, so both small and large
        // allocations are exercised.
        for (std::size_t size = 16; size < 70000; size *= 2) blocks.emplace_back(size, fill);
        for (const std::string& block : blocks) {
          if (block.find_first_not_of(fill) != std::string::npos) corrupted.fetch_add(1);
        }
      }
    });
  }
  constexpr int kStarters = 4;
  constexpr int kStarts = 40;
  std::vector<std::thread> starters;
  // One slot per starter thread, sized before the threads start, so each thread writes only its
  // own slot.
  std::vector<std::string> failures(kStarters);
  for (int t = 0; t < kStarters; ++t) {
    starters.emplace_back([&, t] {
      for (int i = 0; i < kStarts && failures[t].empty(); ++i) {
        const std::string token = "start " + std::to_string(t) + "/" + std::to_string(i);
        // Each start carries a token unique to its thread and round. A report holding another
        // start's token would show a plan shared between starts.
        Result<Output> ran = output(probe({"--stdout", token}), false);
        if (!ran.ok()) {
          failures[t] = token + ": " + ran.error().message();
        } else if (!ran->status.ok()) {
          failures[t] = token + ": " + ran->status.error().message();
        } else if (values(parseReport(ran->text), "arg") != std::vector<std::string>{"--stdout", token} ||
                   !ran->text.ends_with("\n" + token + "\n")) {
          failures[t] = token + " reported:\n" + ran->text;
        }
      }
    });
  }
  for (std::thread& starter : starters) starter.join();
  stop = true;
  for (std::thread& allocator : allocators) allocator.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_EQ(corrupted.load(), 0);
}

// A child killed after it was created but before its exec never ran the
// program: the start fails, with the child reaped, rather than hand back a
// child that never executed. A tracer stops the new child before it has run
// a single instruction (ptrace's fork events) and kills it there.
TEST(StartTest, ChildKilledBeforeItsExecFailsTheStart) {
  const testsupport::ScratchDirectory scratch("killed-before-exec");
  const std::string marker = scratch.path() + "/ran";
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  UniqueFd reportRead(report[0]);
  // The starter, forked so that this process can trace it.
  const pid_t starter = fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(10);
    // Stops until the tracer has set the options that report each new child.
    raise(SIGSTOP);  // until the tracer has set its options
    Result<std::unique_ptr<Child>> started = start(probe({"--touch", marker}));
    std::string text = started.ok() ? std::string("started")
                                    : started.error().message() + "\nerrno=" +
                                          std::to_string(started.error().systemErrno());
    siginfo_t info{};
    // Appends "zombie" when an ended child is left unreaped, so the exact match below also proves
    // the start reaped the killed child.
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) text += "\nzombie";
    if (write(report[1], text.data(), text.size()) < 0) _exit(11);
    _exit(0);
  }
  close(report[1]);

  int status = 0;
  ASSERT_EQ(waitpid(starter, &status, __WALL), starter);
  ASSERT_TRUE(WIFSTOPPED(status));
  // Fork, vfork and clone events stop the starter with the new child's PID ready to read.
  // PTRACE_O_EXITKILL kills the starter if this tracer goes away.
  ASSERT_EQ(ptrace(PTRACE_SETOPTIONS, starter, nullptr,
                   PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL),
            0)
      << std::strerror(errno);
  ASSERT_EQ(ptrace(PTRACE_CONT, starter, nullptr, 0), 0);
  pid_t created = 0;
  for (;;) {
    ASSERT_EQ(waitpid(starter, &status, __WALL), starter);
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    // For an event stop the high bits hold the PTRACE_EVENT number; for any other stop they are 0.
    const int event = status >> 16;
    int passOn = 0;
    if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE) {
      unsigned long pid = 0;
      ASSERT_EQ(ptrace(PTRACE_GETEVENTMSG, starter, nullptr, &pid), 0);
      // One start must create exactly one child.
      ASSERT_EQ(created, 0) << "a second child";
      created = static_cast<pid_t>(pid);
      ASSERT_EQ(kill(created, SIGKILL), 0);
      // Traced, the killed child's end comes to this tracer first, which
      // then hands it on to the starter, its parent, to reap.
      int childStatus = 0;
      do {
        ASSERT_EQ(waitpid(created, &childStatus, __WALL), created);
      } while (!WIFSIGNALED(childStatus) && !WIFEXITED(childStatus));
      EXPECT_TRUE(WIFSIGNALED(childStatus) && WTERMSIG(childStatus) == SIGKILL);
    } else if (event == 0 && WSTOPSIG(status) != SIGTRAP) {
      passOn = WSTOPSIG(status);  // a signal for the starter (SIGCHLD)
    }
    ASSERT_EQ(ptrace(PTRACE_CONT, starter, nullptr, passOn), 0);
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_NE(created, 0);
  // A child killed before its exec fails the start with the signal in the message and errno 0.
  EXPECT_EQ(readToEnd(reportRead.get()),
            "fork/exec " + kProbe + ": ended before exec (signal: killed)\nerrno=0");
  EXPECT_FALSE(fs::exists(marker));
}

// What one start takes it gives back, whether the child executes or not:
// descriptors (the pidfd, the pipes), the child's stack mapping, the child.
TEST(StartTest, StartsLeaveNoDescriptorMappingOrZombieBehind) {
  auto countEntries = [] {
    // The iterator's own descriptor is counted as well, the same each time.
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
  auto countMappings = [] {
    std::ifstream maps("/proc/self/maps");
    return std::count(std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>(), '\n');
  };
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // One round covers a start that executes, one whose exec fails in the child (ENOENT), and one
  // that fails before its exec while holding a stderr pipe (EINVAL).
  auto startAll = [&files] {
    Command fine = probe({"--exit", "0"});
    fine.out = Stdio::pipe();
    Result<std::unique_ptr<Child>> started = start(fine);
    ASSERT_TRUE(started.ok()) << started.error().message();
    EXPECT_TRUE((*started)->wait().ok());
    Command missing;
    missing.program = "/nonexistent/program";
    EXPECT_EQ(start(missing).error().systemErrno(), ENOENT);
    Command refused = probe({});
    refused.err = Stdio::pipe();
    refused.openFilesSoftLimit = files.rlim_max + 1;  // refused in the child, before its exec
    EXPECT_EQ(start(refused).error().systemErrno(), EINVAL);
  };
  startAll();  // anything made once, on first use, is made now
  const auto descriptors = countEntries();
  const auto mappings = countMappings();
  // Fifty rounds must leave the descriptor and mapping counts exactly as they were after the
  // first.
  for (int i = 0; i < 50; ++i) startAll();
  EXPECT_EQ(countEntries(), descriptors);
  EXPECT_EQ(countMappings(), mappings);
  siginfo_t info{};
  const int waited = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
  // waitid fails when there are no children at all, which also counts as nothing left.
  EXPECT_TRUE(waited != 0 || info.si_pid == 0) << "child " << info.si_pid << " left unreaped";
}

// A process that starts a child and dies takes the child with it.
TEST(ParentDeathTest, ChildIsKilledWhenItsParentDies) {
  // Orphans come to us instead of init, so we can see how the probe ended.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  // The middle process starts the probe, reports its PID and dies, leaving the probe behind.
  pid_t middle = fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    close(report[0]);
    Command command = probe({"--sleep", "30"});
    // The probe's output goes to the null device.
    command.out = Stdio::nullDevice();
    Result<std::unique_ptr<Child>> started = start(command);
    if (!started) _exit(10);
    pid_t pid = (*started)->pid();
    if (write(report[1], &pid, sizeof pid) != sizeof pid) _exit(11);
    // _exit runs no destructors, so the middle process never waits for or signals the probe. Only
    // the parent-death signal can end it.
    _exit(0);
  }
  close(report[1]);
  pid_t probePid = 0;
  // Blocks until the middle process has written the PID.
  ASSERT_EQ(read(report[0], &probePid, sizeof probePid), static_cast<ssize_t>(sizeof probePid));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(middle, &status, 0), middle);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  pid_t reaped = 0;
  // Polls for up to 10 s. The probe, orphaned to this subreaper, should be killed almost at once.
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    reaped = waitpid(probePid, &status, WNOHANG);
    if (reaped != 0) break;
    std::this_thread::sleep_for(10ms);
  }
  // If the probe is still alive, it is killed and reaped here so that it does not outlast the
  // test, before the assertions below.
  if (reaped == 0) {
    kill(probePid, SIGKILL);
    waitpid(probePid, &status, 0);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_EQ(reaped, probePid) << "the probe outlived its parent";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
}  // namespace common
