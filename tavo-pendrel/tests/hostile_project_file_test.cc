// The project file and its backup belong to the user whose content is
// rendered, who may be hostile: files that never end, expansion bombs, sets
// and later documents must end in one clear error (or a correct rewrite),
// in bounded time and memory, with _pendrel.yml never truncated or half
// written.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "tavo-pendrel/tests/driver_harness.h"

namespace {

using driver_harness::exists;
using driver_harness::modeOf;
using driver_harness::readFile;
using driver_harness::Workspace;

using Calls = std::vector<std::string>;

// The stand-in then reports no output directory without reading
// _pendrel.yml itself, so the driver goes on to rewrite it.
const std::map<std::string, std::string> kInspectAnswersNothing = {{"STANDIN_INSPECT_JSON", "{}"}};

void sparseFile(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

void replaceWithFifo(const std::string& path) {
  ::unlink(path.c_str());
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}

void replaceWithLink(const std::string& path, const std::string& target) {
  ::unlink(path.c_str());
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// Each is refused with one error line, at once (a driver that hangs is
// killed by the harness and fails the test with its death), and neither
// file is changed: no backup is made from a refused project file.
TEST(HostileProjectFile, FilesThatNeverEndAreRefusedAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const Workspace&)> prepare;
    const char* message;
  };
  const Case cases[] = {
      {"backup is a named pipe", [](const Workspace& w) { replaceWithFifo(w.inProject("_pendrel.yml.orig")); },
       "cannot handle file _pendrel.yml.orig of type p---------"},
      {"backup is a link to /dev/zero",
       [](const Workspace& w) { replaceWithLink(w.inProject("_pendrel.yml.orig"), "/dev/zero"); },
       "cannot handle file _pendrel.yml.orig of type Dc---------"},
      {"backup is a directory", [](const Workspace& w) { w.mkdir("_pendrel.yml.orig"); },
       "cannot handle file _pendrel.yml.orig of type d---------"},
      {"backup is a sparse file of 64 MiB",
       [](const Workspace& w) { sparseFile(w.inProject("_pendrel.yml.orig"), off_t{64} << 20); },
       "read _pendrel.yml.orig: larger than 16 MiB, the most a project file may hold"},
      {"project file is a link to /dev/zero",
       [](const Workspace& w) { replaceWithLink(w.inProject("_pendrel.yml"), "/dev/zero"); },
       "cannot handle file _pendrel.yml of type Dc---------"},
      {"project file is a named pipe", [](const Workspace& w) { replaceWithFifo(w.inProject("_pendrel.yml")); },
       "cannot handle file _pendrel.yml of type p---------"},
      {"project file is a sparse file of 512 MiB",
       [](const Workspace& w) { sparseFile(w.inProject("_pendrel.yml"), off_t{512} << 20); },
       "read _pendrel.yml: larger than 16 MiB, the most a project file may hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace workspace;
    workspace.write("a.md", "# A\n");
    workspace.write("_pendrel.yml", "format: html\n");
    c.prepare(workspace);
    const mode_t projectBefore = modeOf(workspace.inProject("_pendrel.yml"));
    const mode_t backupBefore = modeOf(workspace.inProject("_pendrel.yml.orig"));
    auto outcome = workspace.runDriver({}, kInspectAnswersNothing);
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_EQ(outcome.lastErrorLine(), std::string("[tavo-pendrel] Error: ") + c.message) << outcome.err;
    EXPECT_EQ(outcome.err.find("Error:"), outcome.err.rfind("Error:")) << outcome.err;
    EXPECT_EQ(workspace.calls(), Calls{"inspect"});
    EXPECT_EQ(modeOf(workspace.inProject("_pendrel.yml")), projectBefore);
    EXPECT_EQ(modeOf(workspace.inProject("_pendrel.yml.orig")), backupBefore);
    if (projectBefore == (S_IFREG | 0644) && backupBefore != 0) {
      EXPECT_EQ(readFile(workspace.inProject("_pendrel.yml")), "format: html\n");
    }
  }
}

// A named pipe as _pendrel.yml would take what the driver writes only as
// far as a pipe holds, and then block: the new form replaces it instead.
TEST(HostileProjectFile, ANamedPipeAsProjectFileIsReplaced) {
  Workspace workspace;
  workspace.write("a.md", "# A\n");
  const std::string longTitle(100 * 1024, 't');
  workspace.write("_pendrel.yml.orig", "project:\n  title: " + longTitle + "\n", 0640);
  replaceWithFifo(workspace.inProject("_pendrel.yml"));
  auto outcome = workspace.runDriver({}, kInspectAnswersNothing);
  // The stand-in still reports no output directory after the rewrite.
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_EQ(outcome.lastErrorLine(), "[tavo-pendrel] Error: Project does not have an 'config.project.output-dir'");
  // Reading a pipe that is still there would block the test.
  ASSERT_EQ(modeOf(workspace.inProject("_pendrel.yml")), S_IFREG | 0640u);
  EXPECT_EQ(readFile(workspace.inProject("_pendrel.yml")),
            "project:\n  output-dir: _output\n  title: " + longTitle + "\n");
}

// Writing may fail half way (here the file size limit, which also ends the
// driver): _pendrel.yml then holds what it held before, never a part of the
// new form.
TEST(HostileProjectFile, AFailedWriteLeavesTheProjectFileAsItWas) {
  Workspace workspace;
  workspace.write("a.md", "# A\n");
  // 3 KiB of backup that expands to some 30 KiB when written, past the limit.
  std::string backup = "shared: &s " + std::string(3000, 'x') + "\ncopies:\n";
  for (int i = 0; i < 10; ++i) backup += "- *s\n";
  workspace.write("_pendrel.yml.orig", backup);
  const std::string current = "# the current project file, left as it is\nformat: html\n";
  workspace.write("_pendrel.yml", current);
  auto outcome = workspace.runDriver({}, kInspectAnswersNothing, false, {}, {"/usr/bin/prlimit", "--fsize=16384"});
  EXPECT_NE(outcome.status, 0) << outcome.err;
  EXPECT_EQ(readFile(workspace.inProject("_pendrel.yml")), current);
  EXPECT_EQ(readFile(workspace.inProject("_pendrel.yml.orig")), backup);
  EXPECT_EQ(workspace.calls(), Calls{"inspect"});
}

// Aliases that expand past the budget of written bytes, or nest past 1000
// levels, are refused before anything is written, however small the file,
// and with a small stack (1 MiB; 2 MiB in sanitizer builds): nesting through
// aliases is bounded before copies that deep are made.
TEST(HostileProjectFile, ExpansionBombsAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::string projectFile;
    std::string message;
  };
  std::string bytes = "project: {}\na: &a " + std::string(8192, 'x') + "\n";
  std::string previous = "a";
  for (const char* name : {"b", "c", "d", "e"}) {
    bytes += std::string(name) + ": &" + name + " [";
    for (int i = 0; i < 10; ++i) bytes += (i ? ", *" : "*") + previous;
    bytes += "]\n";
    previous = name;
  }
  std::string deep = "project: {}\na0: &a0 [x]\n";
  for (int i = 1; i <= 9; ++i) {
    deep += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " " + std::string(150, '[') + "*a" +
            std::to_string(i - 1) + std::string(150, ']') + "\n";
  }
  const Case cases[] = {
      {"bytes", bytes,
       "cannot parse Pendrel YAML: excessive aliasing: *d expands the document to more than 64 MiB once written "
       "at line 6, column 36"},
      {"nesting", deep,
       "cannot parse Pendrel YAML: excessive aliasing: *a6 nests lists and mappings deeper than 1000 levels at line "
       "9, column 159"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace workspace;
    workspace.write("a.md", "# A\n");
    workspace.write("_pendrel.yml", c.projectFile);
    auto outcome =
        workspace.runDriver({}, kInspectAnswersNothing, false, {},
                            {"/usr/bin/prlimit", "--stack=" + std::to_string(DRIVER_TEST_STACK_BYTES)});
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_EQ(outcome.lastErrorLine(), "[tavo-pendrel] Error: " + c.message);
    EXPECT_EQ(readFile(workspace.inProject("_pendrel.yml")), c.projectFile);
    EXPECT_FALSE(exists(workspace.inProject("_pendrel.yml.orig"))) << "no backup of a refused file";
  }
}

// Anchors nested in anchors around a large value: what the driver holds
// grows with what the file holds, never with how often its anchors nest
// (kept as copies, 600 levels around 1 MiB took 600 MiB). The sanitizers'
// builds are allowed DRIVER_TEST_MEMORY_FACTOR times as much.
TEST(HostileProjectFile, NestedAnchorsCostWhatTheFileHolds) {
  const auto peakOf = [](const std::string& projectFile) {
    Workspace workspace;
    workspace.write("a.md", "# A\n");
    workspace.write("_pendrel.yml", projectFile);
    auto outcome = workspace.runDriver({}, kInspectAnswersNothing);
    EXPECT_EQ(outcome.lastErrorLine(), "[tavo-pendrel] Error: Project does not have an 'config.project.output-dir'")
        << outcome.err;
    EXPECT_NE(readFile(workspace.inProject("_pendrel.yml")).find("output-dir: _output"), std::string::npos);
    return outcome.peakRssKiB;
  };
  const long baseline = peakOf("project: {}\n");
  const std::string value = "\"" + std::string(1u << 20, 'x') + "\"";
  std::string lists = "deep: ";
  for (int i = 0; i < 600; ++i) lists += "&a" + std::to_string(i) + " [";
  lists += value + std::string(600, ']') + "\n";
  std::string mappings = "deep: ";
  for (int i = 0; i < 300; ++i) mappings += "&m" + std::to_string(i) + " {k: ";
  mappings += value + std::string(300, '}') + "\n";
  for (const std::string& projectFile : {lists, mappings}) {
    const long peak = peakOf(projectFile);
    EXPECT_LE(peak - baseline, 24 * 1024 * DRIVER_TEST_MEMORY_FACTOR)
        << "peak " << peak << " KiB, " << baseline << " KiB for a small file";
  }
}

// YAML readers drop a set member's value: output-dir written into a set
// would be lost, so a set where a mapping is needed is refused first.
TEST(HostileProjectFile, ASetIsNotAMap) {
  struct Case {
    const char* projectFile;
    const char* message;
  };
  const Case cases[] = {
      {"project: !!set {type, book}\n", "unexpected YAML project structure: not a map"},
      {"!!set {project, format}\n", "unexpected top-level YAML structure: not a map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.projectFile);
    Workspace workspace;
    workspace.write("a.md", "# A\n");
    workspace.write("_pendrel.yml", c.projectFile);
    auto outcome = workspace.runDriver({}, kInspectAnswersNothing);
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_EQ(outcome.lastErrorLine(), std::string("[tavo-pendrel] Error: ") + c.message);
    EXPECT_EQ(readFile(workspace.inProject("_pendrel.yml")), c.projectFile);
    EXPECT_EQ(workspace.calls(), Calls{"inspect"});
  }
}

// A refused project file leaves the directory as it found it: no backup
// is made of it, so once the user mends the file the next run starts from
// the mended one. A backup that is there already is never replaced.
TEST(HostileProjectFile, ARefusedProjectFileIsNotKeptAsTheBackup) {
  Workspace workspace;
  workspace.write("a.md", "# A\n");
  for (const char* refused : {"!!set {project, format}\n", "project: [a]\n", "a: &a [*a]\n"}) {
    SCOPED_TRACE(refused);
    workspace.write("_pendrel.yml", refused);
    auto outcome = workspace.runDriver({}, kInspectAnswersNothing);
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_EQ(readFile(workspace.inProject("_pendrel.yml")), refused);
    EXPECT_FALSE(exists(workspace.inProject("_pendrel.yml.orig")));
  }
  workspace.write("_pendrel.yml", "project:\n  title: mended\n", 0640);
  auto mended = workspace.runDriver({});
  ASSERT_EQ(mended.status, 0) << mended.err;
  EXPECT_EQ(readFile(workspace.inProject("_pendrel.yml")), "project:\n  output-dir: _output\n  title: mended\n");
  EXPECT_EQ(readFile(workspace.inProject("_pendrel.yml.orig")), "project:\n  title: mended\n");
  EXPECT_EQ(modeOf(workspace.inProject("_pendrel.yml.orig")), S_IFREG | 0640u);

  // The backup stays the base of every rewrite, whatever the project file
  // holds meanwhile, and is never replaced, not even by a run that fails.
  workspace.write("_pendrel.yml", "project:\n  title: changed since\n");
  auto again = workspace.runDriver({}, kInspectAnswersNothing);
  EXPECT_EQ(again.lastErrorLine(), "[tavo-pendrel] Error: Project does not have an 'config.project.output-dir'");
  EXPECT_EQ(readFile(workspace.inProject("_pendrel.yml")), "project:\n  output-dir: _output\n  title: mended\n");
  EXPECT_EQ(readFile(workspace.inProject("_pendrel.yml.orig")), "project:\n  title: mended\n");
}

// The names of the entries of `directory` that begin with `prefix`.
std::vector<std::string> entriesStartingWith(const std::string& directory, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The driver may be killed at any moment while it prepares the project:
// here at points spread over a whole run, timed from its first inspection,
// as it reads and writes a large backup. Nothing it was writing stays beside
// the project files: what an earlier driver left there is removed by the
// next run, which also takes away the leftovers of older drivers, and
// entries of those names that are not such regular files stay.
TEST(HostileProjectFile, NewFilesOfAKilledDriverDoNotStay) {
  Workspace workspace;
  workspace.write("a.md", "# A\n");
  workspace.write("_pendrel.yml", "project:\n  title: small\n");
  workspace.write("_pendrel.yml.orig", "project:\n  title: " + std::string(256u << 10, 't') + "\n");
  workspace.write("._pendrel.yml.Ab12Cd", "left by an older driver");
  workspace.write("._pendrel.yml.orig.Zz9Yy8", "left by an older driver");
  workspace.write("._pendrel.yml.my-own", "the user's");
  workspace.mkdir("._pendrel.yml.Dir123");
  ASSERT_EQ(::symlink("a.md", workspace.inProject("._pendrel.yml.Lnk123").c_str()), 0);
  const std::vector<std::string> kept = {"._pendrel.yml.Dir123", "._pendrel.yml.Lnk123", "._pendrel.yml.my-own"};

  using Clock = std::chrono::steady_clock;
  // Runs the driver and kills it `delay` after its first inspection ended,
  // unless it has ended by then; how long it ran after that inspection.
  const auto runKilledAfter = [&](Clock::duration delay) {
    ::unlink(workspace.callsFile().c_str());
    std::mutex mutex;
    std::condition_variable endedOrDue;
    bool ended = false;
    Clock::time_point inspected = Clock::now();
    std::thread killer;
    workspace.runDriver({}, kInspectAnswersNothing, false, [&](pid_t pid) {
      // Through a pidfd, taken before the driver can be reaped: a late kill
      // then reaches nobody else.
      const int driver = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      killer = std::thread([&, driver] {
        std::unique_lock lock(mutex);
        while (!ended && readFile(workspace.callsFile()).empty()) {
          endedOrDue.wait_for(lock, std::chrono::milliseconds(1));
        }
        inspected = Clock::now();
        if (!endedOrDue.wait_for(lock, delay, [&] { return ended; })) {
          ::syscall(SYS_pidfd_send_signal, driver, SIGKILL, nullptr, 0);
        }
        ::close(driver);
      });
    });
    const Clock::time_point exited = Clock::now();
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    endedOrDue.notify_all();
    killer.join();
    return exited - inspected;
  };
  const Clock::duration whole = runKilledAfter(std::chrono::hours(1));
  for (int kill = 1; kill <= 4; ++kill) {
    SCOPED_TRACE("killed after " + std::to_string(kill) + "/5 of a run");
    runKilledAfter(whole * kill / 5);
    EXPECT_EQ(readFile(workspace.inProject("_pendrel.yml")).substr(0, 9), "project:\n");
  }
  auto outcome = workspace.runDriver({}, kInspectAnswersNothing);
  EXPECT_EQ(outcome.lastErrorLine(), "[tavo-pendrel] Error: Project does not have an 'config.project.output-dir'");
  EXPECT_EQ(entriesStartingWith(workspace.project(), "._pendrel.yml"), kept);
}

// Only the first document of the backup counts; a later one that does not
// parse is never read.
TEST(HostileProjectFile, OnlyTheFirstDocumentIsRead) {
  Workspace workspace;
  workspace.write("a.md", "# A\n");
  workspace.write("_pendrel.yml", "project:\n  title: first\n");
  workspace.write("_pendrel.yml.orig", "project:\n  title: first\n...\n--- [unclosed\n\xff\xfe\n");
  auto outcome = workspace.runDriver({});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(readFile(workspace.inProject("_pendrel.yml")), "project:\n  output-dir: _output\n  title: first\n");
  EXPECT_EQ(workspace.calls(), (Calls{"inspect", "inspect", "render"}));
}

// The rewrite replaces the entry _pendrel.yml: a link there becomes a file
// of its own, and the file it led to, anywhere the user can write, stays as
// it was (the backup keeps its content, read through the link).
TEST(HostileProjectFile, ALinkedProjectFileIsReplacedNotWrittenThrough) {
  Workspace workspace;
  workspace.write("a.md", "# A\n");
  workspace.write("shared/site.yml", "project:\n  title: shared\n", 0600);
  replaceWithLink(workspace.inProject("_pendrel.yml"), "shared/site.yml");
  auto outcome = workspace.runDriver({});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(readFile(workspace.inProject("shared/site.yml")), "project:\n  title: shared\n");
  EXPECT_EQ(modeOf(workspace.inProject("_pendrel.yml")), S_IFREG | 0600u);
  EXPECT_EQ(readFile(workspace.inProject("_pendrel.yml")), "project:\n  output-dir: _output\n  title: shared\n");
  EXPECT_EQ(modeOf(workspace.inProject("_pendrel.yml.orig")), S_IFREG | 0600u);
  EXPECT_EQ(readFile(workspace.inProject("_pendrel.yml.orig")), "project:\n  title: shared\n");
}

}  // namespace
