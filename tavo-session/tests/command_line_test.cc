// The command line as the server sees it: usage, diagnostics, checks and
// their exit statuses, and that nothing is started when a check fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "session_process.h"
#include "usage_text.h"

namespace tavo_session::process_test {
namespace {

const std::string kLogLine = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{9} \[tavo-session\] )";

struct DiagnosticCase {
  std::vector<std::string> args;
  std::string diagnostic;  // the line before the usage text
};

TEST(CommandLine, HelpPrintsOnlyTheUsage) {
  // Each spelling must exit 0 with only the usage on standard error. An empty standard output also
  // shows that the trailing "echo started" never ran.
  for (const std::string help : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(help);
    // A program after the help option must not be started.
    const SessionOutcome run = runSession({.args = {help, "sh", "-c", "echo started"}});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, test_text::usageText(sessionBinary()));
    EXPECT_EQ(run.out, "");
  }
}

TEST(CommandLine, ParseProblemsPrintADiagnosticAndTheUsage) {
  // For each parse failure, the exact diagnostic comes before the usage text. For example, "-a"
  // with no value gives "flag needs an argument: -a".
  const DiagnosticCase cases[] = {
      {{"-nope", "true"}, "flag provided but not defined: -nope"},
      {{"-a"}, "flag needs an argument: -a"},
      {{"-v=maybe", "true"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"-i", "soon", "true"}, "invalid value \"soon\" for flag -i: parse error"},
      {{"-g=99999999999999999999", "true"},
       "invalid value \"99999999999999999999\" for flag -g: value out of range"},
      {{"-b", "nocolon", "true"},
       "invalid value \"nocolon\" for flag -b: Breadcrumb must be provided as key:value: "
       "nocolon"},
      {{"---a=x", "true"}, "bad flag syntax: ---a=x"},
      {{"-=x", "true"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.diagnostic);
    const SessionOutcome run = runSession({.args = c.args});
    EXPECT_EQ(run.exitStatus, 1);
    // The diagnostic and the usage are joined by a single newline, and the exit status is 1 for
    // every case.
    EXPECT_EQ(run.err, c.diagnostic + "\n" + test_text::usageText(sessionBinary()));
    EXPECT_EQ(run.out, "");
  }
}

TEST(CommandLine, FailedChecksLogOneErrorLine) {
  // The message is a regular expression, not literal text. The status separates failed argument
  // checks (1) from a stdout file that cannot be created (255).
  struct Case {
    std::vector<std::string> args;
    std::string message;  // a regular expression after the tag
    int status;
  } cases[] = {
      {{"-f", "0", "sh", "-c", "echo started"},
       R"(Error: The measurement frequency must be greater than zero\.)", 1},
      // The frequency is checked before the missing program.
      {{"-f", "-3"}, R"(Error: The measurement frequency must be greater than zero\.)", 1},
      {{"-v", "-g", "2"},
       "Error: Insufficient arguments\\. Try '/bin/renamed-session --help' for more "
       "information\\.",
       1},
      {{"-t", "2023-04-05T06:07:08Z", "sh", "-c", "echo started"},
       "Error: Unable to parse the start-time argument: .+", 1},
      {{"-t", "2023-04-05T06:07:08+01:00", "sh", "-c", "echo started"},
       "Error: Unable to parse the start-time argument: .+", 1},
      {{"-d", "/nonexistent/tavo-dir", "sh", "-c", "echo started"},
       "Error: Unable to create stdout file: .*job\\.stdout.*", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Because argv0 is set, the "Insufficient arguments" hint is expected to quote
    // /bin/renamed-session.
    const SessionOutcome run = runSession({.args = c.args, .argv0 = "/bin/renamed-session"});
    EXPECT_EQ(run.exitStatus, c.status);
    EXPECT_TRUE(std::regex_match(run.err, std::regex(kLogLine + c.message + "\n"))) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST(CommandLine, AcceptedStartTimesRunTheChild) {
  // The accepted forms have no zone, and they allow a one-digit hour and up to nine fractional
  // digits. The same time with "Z" or "+01:00" fails in the previous test.
  for (const std::string time :
       {"2023-04-05T06:07:08", "2023-04-05T6:07:08.1", "2023-04-05T06:07:08.123456789"}) {
    SCOPED_TRACE(time);
    const SessionOutcome run = runSession({.args = {"-t", time, "sh", "-c", "echo started"}});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(maskStamps(run.out), "<T> started\n");
    EXPECT_EQ(withoutLogLines(run.err), "");
  }
}

TEST(CommandLine, OptionValuesAndTheProgramAreSeparatedAsDocumented) {
  // A value may begin with a dash; "-v false" makes "false" the program; "--"
  // ends the options; a lone "-" is the program; arguments reach it unchanged.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"-b", "-k:v", "sh", "-c", "echo $0 \"$@\"", "x", "-v", "--", "a b"}, 0,
       "<T> x -v -- a b\n"},
      {{"-v", "false"}, 1, ""},
      {{"--", "-v"}, 255, ""},
      {{"-"}, 255, ""},
      {{"--v=true", "--b=k:v", "sh", "-c", "exit 7"}, 7, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const SessionOutcome run = runSession({.args = c.args});
    EXPECT_EQ(run.exitStatus, c.status) << run.err;
    EXPECT_EQ(maskStamps(run.out), c.out);
  }
}

TEST(CommandLine, BreadcrumbsAreLoggedInOrderBeforeTheChildRuns) {
  // Each value is split at the first colon only, so "a:b::c" stays whole. The known keys "job-key"
  // and "content-guid" are logged as "Job Key" and "Content GUID", and other keys are logged as
  // given. An empty key or an empty value is still logged.
  const SessionOutcome run = runSession({.args = {"-b", "job-key:a:b::c", "-b", "Content-ID:7", "-b",
                                       ":empty-key", "-b", "content-guid:", "sh", "-c",
                                       "echo child >&2"}});
  EXPECT_EQ(run.exitStatus, 0);
  const std::string err = maskStamps(run.err);
  EXPECT_TRUE(err.starts_with("<T> [tavo-session] Job Key: a:b::c\n"
                              "<T> [tavo-session] Content-ID: 7\n"
                              "<T> [tavo-session] : empty-key\n"
                              "<T> [tavo-session] Content GUID: \n"))
      << err;
  // The child's own stderr line appears later, after the breadcrumbs, with its own stamp.
  EXPECT_NE(err.find("\n<T> child\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace tavo_session::process_test
