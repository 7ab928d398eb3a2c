#include "tavo-pendrel/diagnostics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "tavo-pendrel/env_test_support.h"

namespace pendrel {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::EnvironmentGuard;
using testing::TempDir;

// Returns everything the shell command writes to standard output. The test uses it to get the
// expected id line under the PATH that SetUp sets.
std::string commandOutput(const char* command) {
  std::string text;
  FILE* pipe = popen(command, "r");
  char buffer[512];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
  pclose(pipe);
  return text;
}

// An installation root (BREVIT) with the stand-in scripts/linux-release.
class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is made canonical so that root_ matches the symlink-free path getcwd reports in the
    // "Working directory" line.
    root_ = fs::canonical(dir_.path()).string();
    fs::create_directories(root_ + "/scripts");
    fs::create_directories(root_ + "/work");
    fs::copy_file(PENDREL_ENV_TESTDATA "/linux-release", script());
    fs::current_path(root_ + "/work");
    setenv("BREVIT", root_.c_str(), 1);
    // PATH is narrowed to system directories, so id is found there and not through a relative
    // entry.
    setenv("PATH", "/usr/bin:/bin", 1);
    unsetenv("STANDIN_RELEASE_TEXT");
    unsetenv("STANDIN_RELEASE_EXIT");
  }
  std::string script() const { return root_ + "/scripts/linux-release"; }

  // guard_ is declared before dir_, so it is constructed first and records the working directory
  // before SetUp changes it. It is also destroyed last, restoring that directory after the scratch
  // directory is gone.
  EnvironmentGuard guard_{{"BREVIT", "PATH", "LANG", "STANDIN_RELEASE_TEXT", "STANDIN_RELEASE_EXIT"}};
  TempDir dir_;
  std::string root_;
};

TEST_F(Diagnostics, BreadcrumbsInOrder) {
  char host[256] = {};
  // The host name is read the same way logHostname reads it, so both see the same truncation.
  gethostname(host, sizeof host - 1);
  const std::string id = commandOutput("id");
  // LANG is tried unset, set to empty and set to a value, and the version empty and non-empty; an
  // empty version drops its line entirely.
  const struct {
    std::optional<std::string> lang;
    std::string version;
    std::string langLine;
  } cases[] = {
      {std::nullopt, "", "LANG: (unset)"},
      {"", "", "LANG: "},
      {"C.UTF-8", "2026.12.1", "LANG: C.UTF-8"},
  };
  for (const auto& c : cases) {
    if (c.lang) {
      setenv("LANG", c.lang->c_str(), 1);
    } else {
      unsetenv("LANG");
    }
    Configuration config;
    config.brevitVersion = c.version;
    CapturedLog log, debug;
    ASSERT_TRUE(logBreadcrumbs(log.logger(), debug.logger(), config).ok());
    // No "\n" follows the id text, because the captured id output already ends with a line feed.
    EXPECT_EQ(log.text(),
              "[tavo-pendrel] Running on host: " + std::string(host) + "\n"
              "[tavo-pendrel] Process ID: " + std::to_string(getpid()) + "\n"
              "[tavo-pendrel] Linux distribution: Standin GNU/Linux 12 (bookworm)\n"
              "[tavo-pendrel] Running as user: " + id +
              (c.version.empty() ? "" : "[tavo-pendrel] Brevit version: " + c.version + "\n") +
              "[tavo-pendrel] " + c.langLine + "\n"
              "[tavo-pendrel] Working directory: " + root_ + "/work\n");
    // A run where every step succeeds writes nothing to the debug logger.
    EXPECT_EQ(debug.text(), "");
  }
}

TEST_F(Diagnostics, ScriptOutputIsLoggedAsItCame) {
  // Script output must be logged unchanged. "Debian 12" gets the line feed Logger adds, text that
  // already ends in a line feed gets none, and empty output still gives the line with nothing
  // after the colon.
  const struct {
    std::string text;
    std::string logged;
  } cases[] = {
      {"Debian 12", "[tavo-pendrel] Linux distribution: Debian 12\n"},
      {"NAME=Debian\nVERSION=12\n", "[tavo-pendrel] Linux distribution: NAME=Debian\nVERSION=12\n"},
      {"", "[tavo-pendrel] Linux distribution: \n"},
  };
  for (const auto& c : cases) {
    setenv("STANDIN_RELEASE_TEXT", c.text.c_str(), 1);
    CapturedLog log, debug;
    ASSERT_TRUE(logOs(log.logger(), debug.logger()).ok());
    EXPECT_EQ(log.text(), c.logged);
  }
}

// BREVIT is the relative "host", and the working directory is root_/work, so the script that runs
// is root_/work/host/scripts/linux-release.
TEST_F(Diagnostics, RelativeRootIsTakenFromTheWorkingDirectory) {
  fs::create_directories(root_ + "/work/host/scripts");
  fs::copy_file(script(), root_ + "/work/host/scripts/linux-release");
  setenv("STANDIN_RELEASE_TEXT", "relative root", 1);
  setenv("BREVIT", "host", 1);
  CapturedLog log, debug;
  ASSERT_TRUE(logOs(log.logger(), debug.logger()).ok()) << debug.text();
  EXPECT_EQ(log.text(), "[tavo-pendrel] Linux distribution: relative root\n");
}

TEST_F(Diagnostics, ProjectRoot) {
  auto fromVariable = getProjectRoot();
  ASSERT_TRUE(fromVariable.ok());
  EXPECT_EQ(fromVariable.value(), root_);

  // The variable is returned exactly as set, with its ".." and trailing slash kept.
  setenv("BREVIT", "not/cleaned/../at all/", 1);
  EXPECT_EQ(getProjectRoot().value(), "not/cleaned/../at all/");

  // Empty counts as unset: two levels above this test program.
  for (bool empty : {true, false}) {
    if (empty) {
      setenv("BREVIT", "", 1);
    } else {
      unsetenv("BREVIT");
    }
    auto fromExecutable = getProjectRoot();
    ASSERT_TRUE(fromExecutable.ok());
    // The expected root is the parent of the parent of the executable's resolved path, matching
    // the two directory steps in getProjectRoot.
    EXPECT_EQ(fromExecutable.value(),
              fs::read_symlink("/proc/self/exe").parent_path().parent_path().string());
  }
}

// Each case makes one of the two child-process steps fail. It then checks the start of the error,
// that debug holds the message followed by the captured output, which line was logged last, and
// that no user line appeared.
TEST_F(Diagnostics, FailuresEndTheBreadcrumbs) {
  const struct {
    std::string name;
    void (*setUp)(const std::string& script);
    std::string error;        // the error message begins with this
    std::string debugStart;   // the debug text begins with this (after the prefix)
    std::string debugOutput;  // and ends with the captured output
    std::string lastLine;     // the last line logged
  } cases[] = {
      {"script missing", [](const std::string& script) { fs::remove(script); },
       "Unable to determine Linux distribution: ", "Encountered an error running ", "\n",
       "Process ID: "},
      {"script not executable",
       [](const std::string& script) { fs::permissions(script, fs::perms::owner_read); },
       "Unable to determine Linux distribution: ", "Encountered an error running ", "\n",
       "Process ID: "},
      {"script fails",
       [](const std::string&) {
         setenv("STANDIN_RELEASE_TEXT", "cannot read /etc/os-release\n", 1);
         setenv("STANDIN_RELEASE_EXIT", "1", 1);
       },
       "Unable to determine Linux distribution: exit status 1", "Encountered an error running ",
       ": exit status 1\ncannot read /etc/os-release\n", "Process ID: "},
      {"id not on the search path",
       [](const std::string&) { setenv("PATH", "/nonexistent", 1); },
       "Unable to obtain user info: ", "Encountered an error running id: ", "\n",
       "Linux distribution: "},
      {"id found only through a relative directory",
       [](const std::string& script) {
         // A copy of the script named id sits in the working directory, and PATH is ".", so this
         // copy is the only id to find. The run fails because refuseRelativePathMatch keeps a
         // relative PATH entry from being used.
         fs::copy_file(script, "id");
         setenv("PATH", ".", 1);
       },
       "Unable to obtain user info: ", "Encountered an error running id: ", "\n",
       "Linux distribution: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvironmentGuard guard({"PATH", "STANDIN_RELEASE_TEXT", "STANDIN_RELEASE_EXIT"});
    TempDir scratch;
    setenv("BREVIT", scratch.path().c_str(), 1);
    fs::create_directories(scratch / "scripts");
    fs::copy_file(script(), scratch / "scripts/linux-release");
    // The scratch directory becomes the working directory, so the "id" copy made by a setUp lands
    // there, and BREVIT's scripts are reachable.
    fs::current_path(scratch.path());
    c.setUp(scratch / "scripts/linux-release");
    CapturedLog log, debug;
    auto status = logBreadcrumbs(log.logger(), debug.logger(), Configuration{});
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().message().starts_with(c.error)) << status.error().message();
    EXPECT_TRUE(debug.text().starts_with("[tavo-pendrel] " + c.debugStart)) << debug.text();
    EXPECT_TRUE(debug.text().ends_with(c.debugOutput)) << debug.text();
    const std::string text = log.text();
    // rfind finds the start of the last logged line; 15 is the length of "[tavo-pendrel] ". A
    // script failure leaves "Process ID: " last, while an id failure leaves "Linux distribution:
    // ".
    const size_t lastLine = text.rfind("[tavo-pendrel] ");
    EXPECT_EQ(text.compare(lastLine, 15 + c.lastLine.size(), "[tavo-pendrel] " + c.lastLine), 0)
        << text;
    // The failing step logs nothing to the main log, and no step after it runs.
    EXPECT_EQ(text.find("Running as user"), std::string::npos);
  }
}

}  // namespace
}  // namespace pendrel
