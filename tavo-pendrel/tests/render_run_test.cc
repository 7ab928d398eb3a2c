/*
 * Runs the driver end to end inside a fresh Workspace and checks its exit status, its stderr
 * lines, the project file and backup it leaves, the tool calls it made and the files copied to the
 * target. Each test writes a project, calls runDriver with flags and environment, then compares
 * outcome.status, outcome.err or lastErrorLine, workspace.calls() and file contents. The recorded
 * calls show the expected order: one or two inspects, then a render, and copying only after a
 * render that succeeded. Table tests loop over Case arrays under SCOPED_TRACE so that a failure
 * names its row.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "tavo-pendrel/tests/driver_harness.h"

namespace {

using driver_harness::exists;
using driver_harness::modeOf;
using driver_harness::readFile;
using driver_harness::Workspace;

using Calls = std::vector<std::string>;

// Set by the runDriver callback on the driver thread and read by the test thread once the render
// tool's pid shows up, hence atomic; zero means the driver has not started yet.
std::atomic<pid_t> driverPid{0};

// A project that declares the output directory "out", which exists, and one
// document, a.md.
void withDeclaredOutputDirectory(const Workspace& workspace) {
  // With an output-dir declared, the driver leaves the project file alone and renders into out
  // rather than _output.
  workspace.write("_pendrel.yml", "project:\n  output-dir: out\n");
  workspace.write("a.md", "# A\n");
  workspace.mkdir("out");
}

// Expects exit 1, no tool calls and no _pendrel.yml written, so the root check comes before any
// project preparation.
TEST(RenderRun, SuperuserIsRefusedBeforeAnythingElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to run as root; the refusal itself is unit-tested through the configuration's osGeteuid";
  Workspace workspace;
  workspace.write("doc.md", "# Doc\n");
  auto outcome = workspace.runDriver({"-v", "-o", workspace.target()}, {}, /*privileged=*/true);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "[tavo-pendrel] Error: Not allowed to run as root\n");
  EXPECT_TRUE(workspace.calls().empty());
  EXPECT_FALSE(exists(workspace.inProject("_pendrel.yml")));
}

// Without a _pendrel.yml the driver records an empty backup, writes a project file declaring
// _output, renders once, lists report.html in .index and copies _output into the target.
TEST(RenderRun, RendersNonProjectIntoOutputAndCopiesToTarget) {
  Workspace workspace;
  workspace.write("report.md", "# Report\n");
  // The render tool writes the name of its stdin here; "/dev/null" means the driver gives the
  // child no terminal input.
  std::string stdinRecord = workspace.base() + "/stdin";
  auto outcome =
      workspace.runDriver({"-o", workspace.target()}, {{"NO_COLOR", "0"}, {"STANDIN_STDIN_OUT", stdinRecord}});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(readFile(stdinRecord), "/dev/null");

  // Empty backup: no project file existed before the run.
  EXPECT_EQ(readFile(workspace.inProject("_pendrel.yml.orig")), "");
  EXPECT_EQ(readFile(workspace.inProject("_pendrel.yml")), "project:\n  output-dir: _output\n");
  EXPECT_EQ(readFile(workspace.inProject("_output/.index")), "report.html");
  EXPECT_EQ(readFile(workspace.target() + "/.index"), "report.html");
  EXPECT_EQ(readFile(workspace.target() + "/report.html"), readFile(workspace.inProject("_output/report.html")));
  EXPECT_EQ(workspace.calls(), (Calls{"inspect", "render"}));
  // NO_COLOR passed in as "0" reaches the render tool as "1", so the driver overrides the caller's
  // value.
  EXPECT_EQ(workspace.lastEnvironment()["NO_COLOR"], "1");
  EXPECT_NE(outcome.out.find("Output created: _output/report.html"), std::string::npos) << outcome.out;
  // The run diagnostics come first; the lines of the render and copy follow.
  std::size_t renderLine = outcome.err.find("[tavo-pendrel] Running 'pendrel render'\n");
  ASSERT_NE(renderLine, std::string::npos) << outcome.err;
  // Comparing everything from the render line onward means no stderr line may follow the copy
  // line.
  EXPECT_EQ(outcome.err.substr(renderLine),
            "[tavo-pendrel] Running 'pendrel render'\n"
            "[tavo-pendrel] Recording default target: report.html\n"
            "[tavo-pendrel] Copying results from _output to " + workspace.target() + "\n");
}

// Two endings: -f renders one document into _output with no target, and -v adds the normal-exit
// line; -i writes a project with an empty map, so the HTML lands beside the sources and neither
// .index nor _output exist.
TEST(RenderRun, EndingsWithoutTargetAndInPlace) {
  {
    Workspace workspace;
    workspace.write("report.md", "# Report\n");
    auto outcome = workspace.runDriver({"-v", "-f", "report.md"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.err.find("[tavo-pendrel] Rendered without target output directory; results are in _output\n"
                               "[tavo-pendrel] Program exited normally.\n"),
              std::string::npos)
        << outcome.err;
    EXPECT_EQ(readFile(workspace.inProject("_output/.index")), "report.html");
  }
  {
    Workspace workspace;
    workspace.write("report.md", "# Report\n");
    auto outcome = workspace.runDriver({"-i"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.lastErrorLine(),
              "[tavo-pendrel] Rendered in-place; results are in the current working directory");
    EXPECT_EQ(readFile(workspace.inProject("_pendrel.yml")), "project: {}\n");
    EXPECT_TRUE(exists(workspace.inProject("report.html")));
    EXPECT_FALSE(exists(workspace.inProject(".index")));
    EXPECT_FALSE(exists(workspace.inProject("_output")));
  }
}

// Each row gives the project file text or none, the flags, the expected exit status, the project
// file after the run, the backup, the tool calls and the last stderr line.
TEST(RenderRun, ProjectPreparationTable) {
  struct Case {
    const char* name;
    const char* projectFile;  // nullptr: no project file
    std::vector<std::string> args;
    int status;
    const char* writtenFile;  // nullptr: the project file stays as it was
    const char* backup;       // nullptr: no backup is made
    Calls calls;
    std::string lastLine;
  };
  // In the second row the user's file lacks output-dir, so it is written again with the key added:
  // keys come out sorted, flow style becomes block, "Yes" and "on" become true and the comment is
  // lost, while the backup keeps the original bytes; two inspect calls precede the render. Rows
  // five and six start with no project file, so the backup is empty and the render is called with
  // a.md.
  const Case cases[] = {
      {"project declares output, not in place", "project:\n  output-dir: out\n", {}, 0, nullptr, nullptr,
       {"inspect", "render"}, "[tavo-pendrel] Rendered without target output directory; results are in out"},
      {"project without output, not in place",
       "# The user's own comment\nproject:\n  title: Yes\n  render: [a.md]\nformat: {html: {toc: on}}\n", {}, 0,
       "format:\n  html:\n    toc: true\nproject:\n  output-dir: _output\n  render:\n  - a.md\n  title: true\n",
       "# The user's own comment\nproject:\n  title: Yes\n  render: [a.md]\nformat: {html: {toc: on}}\n",
       {"inspect", "inspect", "render"},
       "[tavo-pendrel] Rendered without target output directory; results are in _output"},
      {"project without output, in place", "format: html\n", {"-i"}, 0, nullptr, nullptr, {"inspect", "render"},
       "[tavo-pendrel] Rendered in-place; results are in the current working directory"},
      {"project declares output, in place", "project:\n  output-dir: out\n", {"-i"}, 1, nullptr, nullptr,
       {"inspect"},
       "[tavo-pendrel] Error: cannot render in-place when the project has a declared output directory: out"},
      {"no project, not in place, target file", nullptr, {"-f", "a.md"}, 0,
       "project:\n  output-dir: _output\n  render:\n  - a.md\n", "", {"inspect", "render a.md"},
       "[tavo-pendrel] Rendered without target output directory; results are in _output"},
      {"no project, in place, target file", nullptr, {"-i", "-f", "a.md"}, 0, "project:\n  render:\n  - a.md\n", "",
       {"inspect", "render a.md"}, "[tavo-pendrel] Rendered in-place; results are in the current working directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace workspace;
    workspace.write("a.md", "# A\n");
    if (c.projectFile) workspace.write("_pendrel.yml", c.projectFile);
    auto outcome = workspace.runDriver(c.args);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    // Every row sets writtenFile or projectFile, so the expected text is never null.
    EXPECT_EQ(readFile(workspace.inProject("_pendrel.yml")), c.writtenFile ? c.writtenFile : c.projectFile);
    // An empty backup string still means the backup file must exist.
    EXPECT_EQ(exists(workspace.inProject("_pendrel.yml.orig")), c.backup != nullptr);
    if (c.backup) {
      EXPECT_EQ(readFile(workspace.inProject("_pendrel.yml.orig")), c.backup);
    }
    EXPECT_EQ(workspace.calls(), c.calls);
    EXPECT_EQ(outcome.lastErrorLine(), c.lastLine) << outcome.err;
  }
}

// An existing _pendrel.yml.orig is the base for the rewrite instead of the current file, and its
// 0600 mode, not the current 0664, goes to the rewritten file; the backup itself stays untouched.
TEST(RenderRun, ExistingBackupIsTheBaseAndGivesThePermissionBits) {
  Workspace workspace;
  workspace.write("a.md", "# A\n");
  workspace.write("_pendrel.yml.orig", "project:\n  title: from backup\n", 0600);
  workspace.write("_pendrel.yml", "project:\n  title: current\n", 0664);
  auto outcome = workspace.runDriver({});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(readFile(workspace.inProject("_pendrel.yml")), "project:\n  output-dir: _output\n  title: from backup\n");
  // Masking with 07777 keeps the permission, set-id and sticky bits and drops the file type bits.
  EXPECT_EQ(modeOf(workspace.inProject("_pendrel.yml")) & 07777, 0600u);
  EXPECT_EQ(readFile(workspace.inProject("_pendrel.yml.orig")), "project:\n  title: from backup\n");

  // A second run finds the declared directory and leaves everything alone.
  auto again = workspace.runDriver({});
  ASSERT_EQ(again.status, 0) << again.err;
  // Calls accumulate over runs in one workspace: inspect, inspect, render for the first run, then
  // inspect, render once _output is declared.
  EXPECT_EQ(workspace.calls(), (Calls{"inspect", "inspect", "render", "inspect", "render"}));
  // After the rewrite _output is a declared output directory, so -i is refused like any other.
  auto inPlace = workspace.runDriver({"-i"});
  EXPECT_EQ(inPlace.status, 1);
  EXPECT_EQ(inPlace.lastErrorLine(),
            "[tavo-pendrel] Error: cannot render in-place when the project has a declared output directory: _output");
}

// Each malformed or wrongly shaped project file makes the driver fail after the single inspect,
// leave the file byte for byte as it was and write no backup.
TEST(RenderRun, ProjectFileProblems) {
  struct Case {
    std::string projectFile;
    std::string messageStart;
  };
  // In the nesting row "deep: " fills columns 1 to 6, so the thousandth '[' sits at column 1006,
  // where the message is expected.
  const Case cases[] = {
      {"project: [unclosed\n",
       "cannot parse Pendrel YAML: while parsing a flow sequence at line 1, column 10: did not find expected ',' or ']'"},
      {"project: {}\ndeep: " + std::string(1000, '[') + std::string(1000, ']') + "\n",
       "cannot parse Pendrel YAML: document nests lists and mappings deeper than 1000 levels at line 2, column 1006"},
      {"project: {}\nlogo: !!binary R0lGODlh=\n", "cannot parse Pendrel YAML: cannot read \"R0lGODlh=\" as !!binary"},
      {"- a\n- b\n", "unexpected top-level YAML structure: not a map"},
      {"just text\n", "unexpected top-level YAML structure: not a map"},
      {"project: scalar\n", "unexpected YAML project structure: not a map"},
      {"project:\n", "unexpected YAML project structure: not a map"},
      {"project: [a]\n", "unexpected YAML project structure: not a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.projectFile);
    Workspace workspace;
    workspace.write("_pendrel.yml", c.projectFile);
    // The stand-in reports no output directory, so the driver configures one.
    auto outcome = workspace.runDriver({}, {{"STANDIN_INSPECT_JSON", "{}"}});
    EXPECT_EQ(outcome.status, 1);
    // rfind with position 0 is a starts-with test: only the start of the message is fixed, and
    // parser detail may follow.
    EXPECT_EQ(outcome.lastErrorLine().rfind("[tavo-pendrel] Error: " + c.messageStart, 0), 0u) << outcome.err;
    EXPECT_EQ(readFile(workspace.inProject("_pendrel.yml")), c.projectFile);
    EXPECT_FALSE(exists(workspace.inProject("_pendrel.yml.orig"))) << "no backup of a refused file";
    EXPECT_EQ(workspace.calls(), (Calls{"inspect"}));
  }
}

// A _pendrel.yml link to a missing file still sends the driver down the project branch rather than
// the no-project one.
TEST(RenderRun, DanglingProjectLinkCountsAsAProject) {
  Workspace workspace;
  workspace.write("a.md", "# A\n");
  ASSERT_EQ(::symlink("missing.yml", workspace.inProject("_pendrel.yml").c_str()), 0);
  auto outcome = workspace.runDriver({});
  // The project branch inspects first; the backup then cannot read the file.
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(workspace.calls(), (Calls{"inspect"}));
  EXPECT_EQ(outcome.lastErrorLine().rfind("[tavo-pendrel] Error: ", 0), 0u);
  // The error must name the project file the backup failed to read.
  EXPECT_NE(outcome.lastErrorLine().find("_pendrel.yml"), std::string::npos) << outcome.err;
  EXPECT_FALSE(exists(workspace.inProject("_pendrel.yml.orig")));
}

// Inspect failures: a nonzero exit, -q naming a program that does not exist, text after the JSON,
// JSON that is invalid or has wrong types, and JSON with no config.project.output-dir.
TEST(RenderRun, InspectProblems) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string messageStart;
  };
  const Case cases[] = {
      {{{"STANDIN_INSPECT_EXIT", "2"}}, {}, "Error running 'pendrel inspect': exit status 2"},
      {{}, {"-q", "/nonexistent/pendrel"}, "Error running 'pendrel inspect': "},
      {{{"STANDIN_INSPECT_SUFFIX", "\nextra"}}, {}, "cannot decode project details: "},
      {{{"STANDIN_INSPECT_JSON", "not json"}}, {}, "cannot decode project details: "},
      {{{"STANDIN_INSPECT_JSON", R"({"config":{"project":{"render":"a.md"}}})"}}, {}, "cannot decode project details: "},
      {{{"STANDIN_INSPECT_JSON", R"({"config":{"project":{"output-dir":7}}})"}}, {}, "cannot decode project details: "},
      {{{"STANDIN_INSPECT_JSON", R"({"files":[]})"}}, {}, "Project does not have an 'config.project.output-dir'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.messageStart);
    Workspace workspace;
    workspace.write("a.md", "# A\n");
    auto outcome = workspace.runDriver(c.args, c.env);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.lastErrorLine().rfind("[tavo-pendrel] Error: " + c.messageStart, 0), 0u) << outcome.err;
    // Checking each call rather than a count lets rows differ in how many inspect calls were
    // recorded, while still proving that no render ran.
    for (const auto& call : workspace.calls()) EXPECT_EQ(call, "inspect") << "the render never starts";
  }
}

// The render's own status becomes the driver's exit status, and a death by signal N becomes 128+N:
// SIGKILL (9) gives 137 and SIGTERM (15) gives 143.
TEST(RenderRun, RenderToolStatusIsPassedThrough) {
  struct Case {
    std::map<std::string, std::string> env;
    int status;
  };
  const Case cases[] = {
      {{{"STANDIN_EXIT", "3"}}, 3},
      {{{"STANDIN_EXIT", "1"}}, 1},
      {{{"STANDIN_KILL", "9"}}, 137},
      {{{"STANDIN_KILL", "15"}}, 143},
  };
  for (const auto& c : cases) {
    for (bool verbose : {false, true}) {
      Workspace workspace;
      workspace.write("a.md", "# A\n");
      auto outcome = workspace.runDriver(verbose ? std::vector<std::string>{"-v", "-o", workspace.target()}
                                                 : std::vector<std::string>{"-o", workspace.target()},
                                         c.env);
      EXPECT_EQ(outcome.status, c.status) << outcome.err;
      // Without -v the last line is the running line; with -v only the exit-code line follows, and
      // no Error line is ever printed.
      EXPECT_EQ(outcome.lastErrorLine(), verbose ? "[tavo-pendrel] Program exit code: " + std::to_string(c.status)
                                                 : "[tavo-pendrel] Running 'pendrel render'")
          << outcome.err;
      EXPECT_EQ(outcome.err.find("Error:"), std::string::npos);
      // A failed render stops the run before .index is written or anything is copied.
      EXPECT_FALSE(exists(workspace.inProject("_output/.index"))) << "nothing happens after a failed render";
      EXPECT_FALSE(exists(workspace.target() + "/a.html"));
    }
  }
}

// Kills the driver with SIGKILL and expects the render tool it started to exit as well.
TEST(RenderRun, RenderToolDiesWithTheDriver) {
  Workspace workspace;
  workspace.write("a.md", "# A\n");
  std::string pidFile = workspace.base() + "/render.pid";
  // The driver's own exit status does not matter here: it is killed.
  std::thread driver([&] {
    workspace.runDriver({}, {{"STANDIN_SLEEP", "30"}, {"STANDIN_PID_OUT", pidFile}}, false, [](pid_t started) {
      driverPid.store(started);
    });
  });
  pid_t renderPid = 0;
  // Up to 500 polls of 20 ms, about 10 seconds, for the render tool to write its pid.
  for (int i = 0; i < 500 && renderPid == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string text = readFile(pidFile);
    if (!text.empty()) renderPid = std::stoi(text);
  }
  ASSERT_NE(renderPid, 0) << "the render tool did not start";
  ASSERT_EQ(::kill(driverPid.load(), SIGKILL), 0);
  driver.join();
  bool gone = false;
  // Up to 100 polls of 20 ms, about 2 seconds, for the orphaned render tool to go.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !driver_harness::processAlive(renderPid);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "render tool " << renderPid << " outlived the driver";
  // Kills a survivor so that it does not outlast the test.
  if (!gone) ::kill(renderPid, SIGKILL);
}

// Three copy failures: a symlink inside the output, a target that does not exist, and a target
// that is itself a symlink to a directory.
TEST(RenderRun, CopyFailures) {
  {
    // A link in the output ends the copy after the entries before it.
    Workspace workspace;
    withDeclaredOutputDirectory(workspace);
    ASSERT_EQ(::symlink("a.html", workspace.inProject("out/b-link").c_str()), 0);
    auto outcome = workspace.runDriver({"-o", workspace.target()});
    EXPECT_EQ(outcome.status, 1);
    // L--------- is the mode string the driver prints for a symlink; the link is refused, not
    // followed.
    EXPECT_EQ(outcome.lastErrorLine(), "[tavo-pendrel] Error: cannot handle file out/b-link of type L---------");
    EXPECT_EQ(readFile(workspace.target() + "/.index"), "a.html");
    EXPECT_TRUE(exists(workspace.target() + "/a.html"));
    EXPECT_FALSE(exists(workspace.target() + "/b-link"));
  }
  {
    Workspace workspace;
    workspace.write("a.md", "# A\n");
    std::string missing = workspace.base() + "/missing";
    // A missing target is reported and never created.
    auto outcome = workspace.runDriver({"-o", missing});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.lastErrorLine().rfind("[tavo-pendrel] Error: ", 0), 0u);
    EXPECT_NE(outcome.lastErrorLine().find(missing), std::string::npos) << outcome.err;
    EXPECT_FALSE(exists(missing));
  }
  {
    Workspace workspace;
    workspace.write("a.md", "# A\n");
    std::string link = workspace.base() + "/link";
    ASSERT_EQ(::symlink(workspace.target().c_str(), link.c_str()), 0);
    // A link to a real directory is still refused as "not a directory", and nothing reaches the
    // directory it points to.
    auto outcome = workspace.runDriver({"-o", link});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.lastErrorLine(), "[tavo-pendrel] Error: output " + link + ": not a directory");
    EXPECT_FALSE(exists(workspace.target() + "/a.html"));
  }
}

// Permission, set-id and sticky bits of every copied file and directory must match the render
// output, and a read-only directory must still be filled.
TEST(RenderRun, CopyKeepsPermissionBits) {
  Workspace workspace;
  withDeclaredOutputDirectory(workspace);
  workspace.write("out/run.sh", "#!/bin/sh\n", 0750);
  workspace.write("out/setuid.sh", "#!/bin/sh\necho set-user-ID\n");
  workspace.mkdir("out/private", 0700);
  workspace.write("out/private/notes.txt", "x", 0600);
  workspace.mkdir("out/shared");
  workspace.write("out/shared/page.html", "<p>");
  workspace.mkdir("out/tmp");
  // A read-only directory still receives its entries: its bits come last.
  workspace.mkdir("out/locked");
  workspace.write("out/locked/file.txt", "locked in");
  // Set-id bits are given after the hand-over to the user, which would clear
  // them. Set-user-ID survives the copy only when set after the bytes: the
  // kernel clears it on a write by an unprivileged process.
  workspace.handOver();
  for (const auto& [name, bits] : std::map<std::string, mode_t>{{"out/setuid.sh", 04755},
                                                                  {"out/shared", 02755},
                                                                  {"out/shared/page.html", 02644},
                                                                  {"out/tmp", 01777},
                                                                  {"out/locked", 0555}}) {
    ASSERT_EQ(::chmod(workspace.inProject(name).c_str(), bits), 0) << name;
  }
  ::chmod(workspace.target().c_str(), 0775);
  auto outcome = workspace.runDriver({"-o", workspace.target()});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const std::string target = workspace.target();
  EXPECT_EQ(modeOf(target + "/run.sh") & 07777, 0750u);
  EXPECT_EQ(modeOf(target + "/setuid.sh") & 07777, 04755u);
  EXPECT_EQ(readFile(target + "/setuid.sh"), "#!/bin/sh\necho set-user-ID\n");
  EXPECT_EQ(modeOf(target + "/private") & 07777, 0700u);
  EXPECT_EQ(modeOf(target + "/private/notes.txt") & 07777, 0600u);
  EXPECT_EQ(modeOf(target + "/shared") & 07777, 02755u);
  EXPECT_EQ(modeOf(target + "/shared/page.html") & 07777, 02644u);
  EXPECT_EQ(modeOf(target + "/tmp") & 07777, 01777u);
  EXPECT_EQ(modeOf(target + "/locked") & 07777, 0555u);
  EXPECT_EQ(readFile(target + "/locked/file.txt"), "locked in");
  EXPECT_EQ(modeOf(target) & 07777, 0775u) << "the target's own bits stay";
}

// Entries already in the target with wider modes take the narrower source bits, and files get the
// new content.
TEST(RenderRun, CopyIntoExistingEntriesNeverOpensThemWider) {
  Workspace workspace;
  withDeclaredOutputDirectory(workspace);
  workspace.write("out/secret.txt", "new secret", 0600);
  workspace.mkdir("out/private", 0700);
  workspace.write("out/private/key", "k", 0600);
  // The target already holds wide-open entries of the same names.
  const std::string target = workspace.target();
  std::ofstream(target + "/secret.txt") << "old and longer content";
  ::chmod((target + "/secret.txt").c_str(), 0666);
  ::mkdir((target + "/private").c_str(), 0777);
  ::chmod((target + "/private").c_str(), 0777);
  auto outcome = workspace.runDriver({"-o", target});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  // "new secret" is shorter than the old text, so any leftover tail of the old file would show
  // here.
  EXPECT_EQ(readFile(target + "/secret.txt"), "new secret");
  EXPECT_EQ(modeOf(target + "/secret.txt") & 07777, 0600u);
  EXPECT_EQ(modeOf(target + "/private") & 07777, 0700u);
  EXPECT_EQ(modeOf(target + "/private/key") & 07777, 0600u);
}

// A target that is the render output, or lies inside it, however named, is
// refused before anything is written, .index included: the render output
// stays as the render left it. The target is named relative to the
// workspace's base, where project-link links to the project.
class TargetOverlappingTheRenderOutput : public testing::TestWithParam<const char*> {};

// The files and subdirectories placed under out would show any write a copy into an overlapping
// target made.
TEST_P(TargetOverlappingTheRenderOutput, IsRefused) {
  Workspace workspace;
  withDeclaredOutputDirectory(workspace);
  workspace.write("out/kept.txt", "kept as it was");
  workspace.mkdir("out/sub");
  workspace.mkdir("out/sub/deeper");
  ASSERT_EQ(::symlink("project", (workspace.base() + "/project-link").c_str()), 0);
  // GetParam is relative to the base, where project-link points at project.
  const std::string target = workspace.base() + "/" + GetParam();
  auto outcome = workspace.runDriver({"-o", target});
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_EQ(outcome.lastErrorLine(),
            "[tavo-pendrel] Error: output " + target + ": overlaps the render output directory out");
  EXPECT_EQ(readFile(workspace.inProject("out/kept.txt")), "kept as it was");
  EXPECT_FALSE(exists(workspace.inProject("out/.index")));
  // 15 is the length of "<!DOCTYPE html>": the rendered page must still be there, unchanged at its
  // start.
  EXPECT_EQ(readFile(workspace.inProject("out/a.html")).substr(0, 15), "<!DOCTYPE html>");
  // Copying out into out/sub or out/sub/deeper would create these paths.
  EXPECT_FALSE(exists(workspace.inProject("out/sub/kept.txt")));
  EXPECT_FALSE(exists(workspace.inProject("out/sub/sub")));
  EXPECT_FALSE(exists(workspace.inProject("out/sub/deeper/a.html")));
}

// Every spelling resolves to out or a directory below it, by dot segments or a linked parent.
INSTANTIATE_TEST_SUITE_P(Targets, TargetOverlappingTheRenderOutput,
                         testing::Values("project/out",                  // the output directory itself
                                         "project/out/../out/.",         // the same, with dots
                                         "project-link/out",             // through a linked parent
                                         "project/out/sub",              // a directory inside it
                                         "project-link/out/sub/deeper"   // deep inside, through a link
                                         ));

// "out-copy" shares the prefix "out" yet lies beside it, so the overlap check must not refuse it
// on a string prefix.
TEST(RenderRun, TargetBesideTheRenderOutputIsCopiedInto) {
  Workspace workspace;
  withDeclaredOutputDirectory(workspace);
  workspace.mkdir("out-copy");
  auto outcome = workspace.runDriver({"-o", workspace.inProject("out-copy")});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(readFile(workspace.inProject("out-copy/.index")), "a.html");
}

}  // namespace
