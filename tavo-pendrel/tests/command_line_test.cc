#include <gtest/gtest.h>

#include "tavo-pendrel/tests/driver_harness.h"

namespace {

using driver_harness::Workspace;

// The comparisons against this text are exact, so any change to the driver's flags or their help
// text must be made here too. The header uses TAVO_PENDREL_BINARY because runDriver passes that
// path as the driver's program.
std::string usageText() {
  return std::string("Usage: ") + TAVO_PENDREL_BINARY + " <args>\n\n"
         "Ostrel Brevit Pendrel driver.\n\n"
         "Options:\n"
         "  -cv string\n"
         "    \tThe version of Ostrel Brevit. Logged if provided.\n"
         "  -f string\n"
         "    \tThe target file when rendering.\n"
         "  -i\tRender in-place.\n"
         "  -o string\n"
         "    \tThe target output directory.\n"
         "  -p string\n"
         "    \tPath to Python.\n"
         "  -pv string\n"
         "    \tExpected Python version.\n"
         "  -py-varlock string\n"
         "    \tUse the named Python environment manager. (default \"venv\")\n"
         "  -q string\n"
         "    \tPath to Pendrel. (default \"pendrel\")\n"
         "  -r string\n"
         "    \tPath to R.\n"
         "  -r-package-manager string\n"
         "    \tUse the named R package manager. (default \"stowbin\")\n"
         "  -rv string\n"
         "    \tExpected R version.\n"
         "  -v\tVerbose output.\n";
}

TEST(CommandLine, HelpPrintsOnlyTheUsage) {
  // Each spelling runs in its own workspace, so calls left by one spelling cannot hide a stray run
  // by another.
  for (const char* help : {"-h", "-help", "--help"}) {
    Workspace workspace;
    // "-v" comes first so the test also shows that verbose mode adds nothing to help: standard
    // output must stay empty and standard error must be only the usage text.
    auto outcome = workspace.runDriver({"-v", help});
    EXPECT_EQ(outcome.status, 0) << help;
    EXPECT_EQ(outcome.err, usageText()) << help;
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(workspace.calls().empty()) << "no run starts";
    // Help ends before the project is touched, so no backup of _pendrel.yml may appear.
    EXPECT_FALSE(driver_harness::exists(workspace.inProject("_pendrel.yml.orig")));
  }
}

TEST(CommandLine, ParseProblemsPrintDiagnosticAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string diagnostic;
  };
  // "--unknown=1" is reported as "-unknown", so two dashes are read like one, while three dashes,
  // or no name before "=", are bad syntax.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-v", "--unknown=1"}, "flag provided but not defined: -unknown"},
      {{"-o"}, "flag needs an argument: -o"},
      {{"-i=maybe"}, "invalid boolean value \"maybe\" for -i: parse error"},
      {{"---o=x"}, "bad flag syntax: ---o=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Workspace workspace;
    auto outcome = workspace.runDriver(c.args);
    EXPECT_EQ(outcome.status, 1) << c.diagnostic;
    // The diagnostic has no "[tavo-pendrel]" prefix and comes on its own line right before the
    // usage text.
    EXPECT_EQ(outcome.err, c.diagnostic + "\n" + usageText());
    EXPECT_TRUE(workspace.calls().empty());
  }
}

TEST(CommandLine, RejectedCombinationsAreLoggedErrors) {
  const std::string program = TAVO_PENDREL_BINARY;
  // This is the message for stray positional arguments. It quotes the program path, which here is
  // the binary path the harness passes.
  const std::string leftOver =
      "Incorrect number of arguments. Try '" + program + " --help' for more information.";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // When several checks fail, only the first is reported: -i with -o wins over a bad manager, and
  // the R package manager is checked before the Python one. Manager names are case-sensitive. "-i
  // true" leaves "true" positional, because a boolean takes a value only after "=". After "--", or
  // after the first positional, "-v" counts as positional too.
  const Case cases[] = {
      {{"-i", "-o", "out"}, "Cannot use an output directory when rendering in-place"},
      {{"-i", "-o", "out", "-r-package-manager", "bad"}, "Cannot use an output directory when rendering in-place"},
      {{"-r-package-manager", "Stowbin"}, "Invalid value \"Stowbin\" given for the R package manager"},
      {{"-r-package-manager", "bad", "-py-varlock", "bad"}, "Invalid value \"bad\" given for the R package manager"},
      {{"-py-varlock", "VENV"}, "Invalid value \"VENV\" given for the Python environment manager"},
      {{"report.md"}, leftOver},
      {{"report.md", "-v"}, leftOver},
      {{"-f", "a.md", "b.md"}, leftOver},
      {{"-i", "true"}, leftOver},
      {{"--", "-v"}, leftOver},
  };
  for (const auto& c : cases) {
    Workspace workspace;
    auto outcome = workspace.runDriver(c.args);
    EXPECT_EQ(outcome.status, 1) << c.message;
    // Unlike parse problems, these carry the logged "Error:" prefix and print no usage text.
    EXPECT_EQ(outcome.err, "[tavo-pendrel] Error: " + c.message + "\n");
    EXPECT_TRUE(workspace.calls().empty());
  }
}

TEST(CommandLine, AcceptedFormsReachTheRenderTool) {
  struct Case {
    std::vector<std::string> args;
    std::string renderCall;
    bool verbose;
  };
  // The last -q wins, so the nonexistent path given first must not stop the run.
  const std::string standin = driver_harness::standinDirectory() + "/pendrel";
  // An empty -f drops the file argument. "--f=doc.md" works like "-f doc.md". "none" is accepted
  // for both managers, and -cv does not change the render call.
  const Case cases[] = {
      {{}, "render", false},
      {{"-f", "doc.md", "-v"}, "render doc.md", true},
      {{"--f=doc.md"}, "render doc.md", false},
      {{"-f", ""}, "render", false},
      {{"-q", "/nonexistent/pendrel", "-q", standin}, "render", false},
      {{"-r-package-manager", "none", "-py-varlock", "none", "-cv", "2024.1"}, "render", false},
      {{"-v=false", "-i=false"}, "render", false},
  };
  for (const auto& c : cases) {
    Workspace workspace;
    // doc.md exists so that the "-f doc.md" cases name a real file.
    workspace.write("doc.md", "# Doc\n");
    auto outcome = workspace.runDriver(c.args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    auto calls = workspace.calls();
    // ASSERT stops this case before calls.back() is read on an empty list.
    ASSERT_FALSE(calls.empty()) << outcome.err;
    EXPECT_EQ(calls.back(), c.renderCall);
    // Only verbose runs end with this line. Comparing the result with c.verbose catches the line
    // both when it is missing and when it is unexpected.
    EXPECT_EQ(outcome.lastErrorLine() == "[tavo-pendrel] Program exited normally.", c.verbose) << outcome.err;
  }
}

TEST(CommandLine, ValueOptionTakesAFollowingDashArgument) {
  // "-o -v" makes "-v" the target directory: verbose output stays off, and
  // the copy fails because no such directory exists.
  Workspace workspace;
  workspace.write("doc.md", "# Doc\n");
  auto outcome = workspace.runDriver({"-o", "-v"});
  EXPECT_EQ(outcome.status, 1);
  // This line shows the render ran and the driver went on to the copy, with "-v" as the target.
  EXPECT_NE(outcome.err.find("[tavo-pendrel] Copying results from _output to -v\n"), std::string::npos)
      << outcome.err;
  // rfind with position 0 tests whether the last line starts with the prefix.
  EXPECT_EQ(outcome.lastErrorLine().rfind("[tavo-pendrel] Error: ", 0), 0u) << outcome.err;
  EXPECT_NE(outcome.lastErrorLine().find("-v"), std::string::npos);
  // No "Program" anywhere shows the verbose exit line never appeared, so "-v" was not taken as a
  // flag.
  EXPECT_EQ(outcome.err.find("Program"), std::string::npos);
}

}  // namespace
