#include "common/options.h"

#include <gtest/gtest.h>

namespace common {
namespace {

// The session supervisor's command line, registered as that program does.
struct SessionOptions {
  StringWriter output;
  OptionParser parser{output,
                      "Usage: tavo-session <options> <program> <program-args>\n\n"
                      "Ostrel Brevit process session.\n\nOptions:\n"};
  std::string address, directory, startTime;
  std::int64_t idle = -5, grace = -5, frequency = -5;
  bool verbose = true, pid = true;
  std::vector<std::string> breadcrumbs;

  SessionOptions() {
    parser.addString("a", &address, "127.0.0.1:9999", "The HTTP listen address.");
    parser.addString("d", &directory, "", "The directory to write stdout/stderr output files.");
    parser.addInt("i", &idle, 0,
                  "Maximum time between observed pings before self-destruction. Zero disables idle-check.");
    parser.addInt("g", &grace, 0,
                  "Time between sending SIGINT and SIGKILL to the child process. Zero skips SIGINT.");
    parser.addInt("f", &frequency, 1, "Specifies how often process usage is measured.");
    parser.addBool("v", &verbose, false, "Verbose output.");
    parser.addBool("p", &pid, false,
                   "Whether the session should write the session and child PIDs to fd/3");
    parser.addValue(
        "b",
        [this](const std::string& value) -> Status {
          if (value.find(':') == std::string::npos) {
            return Error("Breadcrumb must be provided as key:value: " + value);
          }
          breadcrumbs.push_back(value);
          return {};
        },
        "Breadcrumb data as key:value. Logged before child process is launched.");
    parser.addString("t", &startTime, "", "The time that the job was originally started.");
  }
};

constexpr char kSessionUsage[] =
    "Usage: tavo-session <options> <program> <program-args>\n"
    "\n"
    "Ostrel Brevit process session.\n"
    "\n"
    "Options:\n"
    "  -a string\n"
    "    \tThe HTTP listen address. (default \"127.0.0.1:9999\")\n"
    "  -b value\n"
    "    \tBreadcrumb data as key:value. Logged before child process is launched.\n"
    "  -d string\n"
    "    \tThe directory to write stdout/stderr output files.\n"
    "  -f int\n"
    "    \tSpecifies how often process usage is measured. (default 1)\n"
    "  -g int\n"
    "    \tTime between sending SIGINT and SIGKILL to the child process. Zero skips SIGINT.\n"
    "  -i int\n"
    "    \tMaximum time between observed pings before self-destruction. Zero disables idle-check.\n"
    "  -p\tWhether the session should write the session and child PIDs to fd/3\n"
    "  -t string\n"
    "    \tThe time that the job was originally started.\n"
    "  -v\tVerbose output.\n";

// The render driver's command line, with its multi-letter names.
struct RenderOptions {
  StringWriter output;
  OptionParser parser{output, "Usage: tavo-pendrel <args>\n\nOstrel Brevit Pendrel driver.\n\nOptions:\n"};
  std::string pendrel, r, rVersion, rManager, python, pythonVersion, pythonManager, outputDir,
      file, brevitVersion;
  bool inPlace = true, verbose = true;

  RenderOptions() {
    parser.addString("q", &pendrel, "pendrel", "Path to Pendrel.");
    parser.addString("r", &r, "", "Path to R.");
    parser.addString("rv", &rVersion, "", "Expected R version.");
    parser.addString("r-package-manager", &rManager, "stowbin", "Use the named R package manager.");
    parser.addString("py-varlock", &pythonManager, "venv", "Use the named Python environment manager.");
    parser.addString("p", &python, "", "Path to Python.");
    parser.addString("pv", &pythonVersion, "", "Expected Python version.");
    parser.addBool("i", &inPlace, false, "Render in-place.");
    parser.addString("o", &outputDir, "", "The target output directory.");
    parser.addString("f", &file, "", "The target file when rendering.");
    parser.addBool("v", &verbose, false, "Verbose output.");
    parser.addString("cv", &brevitVersion, "", "The version of Ostrel Brevit. Logged if provided.");
  }
};

constexpr char kRenderUsage[] =
    "Usage: tavo-pendrel <args>\n"
    "\n"
    "Ostrel Brevit Pendrel driver.\n"
    "\n"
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

TEST(OptionParserTest, UsageTextsOfBothPrograms) {
  SessionOptions session;
  EXPECT_EQ(session.parser.usage(), kSessionUsage);
  RenderOptions render;
  EXPECT_EQ(render.parser.usage(), kRenderUsage);
}

TEST(OptionParserTest, RegistrationSetsDefaults) {
  SessionOptions session;
  EXPECT_EQ(session.address, "127.0.0.1:9999");
  EXPECT_EQ(session.frequency, 1);
  EXPECT_EQ(session.idle, 0);
  EXPECT_FALSE(session.verbose);
  ASSERT_EQ(session.parser.parse({}), OptionParser::Outcome::parsed);
  EXPECT_TRUE(session.parser.remaining().empty());
  EXPECT_FALSE(session.parser.wasGiven("a"));
  EXPECT_EQ(session.output.text(), "");
}

TEST(OptionParserTest, HelpWritesOnlyTheUsage) {
  for (const char* ask : {"-h", "-help", "--help", "--h", "-help=1"}) {
    SessionOptions session;
    EXPECT_EQ(session.parser.parse({"-v", ask, "-zz"}), OptionParser::Outcome::help) << ask;
    EXPECT_EQ(session.output.text(), kSessionUsage) << ask;
  }
  // A registered "h" is an ordinary option.
  StringWriter output;
  OptionParser parser(output, "");
  bool h = false;
  parser.addBool("h", &h, false, "");
  EXPECT_EQ(parser.parse({"-h", "prog"}), OptionParser::Outcome::parsed);
  EXPECT_TRUE(h);
  EXPECT_EQ(parser.remaining(), std::vector<std::string>{"prog"});
}

TEST(OptionParserTest, ValuesAndWhereParsingStops) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> remaining;
    std::string address;
    std::int64_t grace;
    bool verbose;
  };
  const Case cases[] = {
      {{"-a", "x:1", "prog", "-v"}, {"prog", "-v"}, "x:1", 0, false},
      {{"--a=x:2", "--v", "prog"}, {"prog"}, "x:2", 0, true},
      {{"-a", "-v", "prog"}, {"prog"}, "-v", 0, false},  // the next argument even with a dash
      {{"-a=", "prog"}, {"prog"}, "", 0, false},
      {{"-a=b=c"}, {}, "b=c", 0, false},
      {{"-v", "--", "-g", "3"}, {"-g", "3"}, "127.0.0.1:9999", 0, true},
      {{"-v", "-", "-g", "3"}, {"-", "-g", "3"}, "127.0.0.1:9999", 0, true},
      {{"-v", "true", "-g", "3"}, {"true", "-g", "3"}, "127.0.0.1:9999", 0, true},
      {{"-v=false", "-v=T", "-v=0"}, {}, "127.0.0.1:9999", 0, false},
      {{"-g", "1", "-g", "2", "p"}, {"p"}, "127.0.0.1:9999", 2, false},  // last one wins
      {{"-g=-0x1F"}, {}, "127.0.0.1:9999", -31, false},
      {{"-g", "0o17"}, {}, "127.0.0.1:9999", 15, false},
      {{"-g", "017"}, {}, "127.0.0.1:9999", 15, false},
      {{"-g", "0B101"}, {}, "127.0.0.1:9999", 5, false},
      {{"-g", "+9223372036854775807"}, {}, "127.0.0.1:9999", INT64_MAX, false},
      {{"-g", "-9223372036854775808"}, {}, "127.0.0.1:9999", INT64_MIN, false},
      {{"-g", "0"}, {}, "127.0.0.1:9999", 0, false},
  };
  for (const Case& c : cases) {
    SessionOptions session;
    std::string label = ::testing::PrintToString(c.arguments);
    ASSERT_EQ(session.parser.parse(c.arguments), OptionParser::Outcome::parsed) << label;
    EXPECT_EQ(session.parser.remaining(), c.remaining) << label;
    EXPECT_EQ(session.address, c.address) << label;
    EXPECT_EQ(session.grace, c.grace) << label;
    EXPECT_EQ(session.verbose, c.verbose) << label;
    EXPECT_EQ(session.output.text(), "") << label;
  }
}

TEST(OptionParserTest, RepeatedValueOptionCallsSetterEachTime) {
  SessionOptions session;
  ASSERT_EQ(session.parser.parse({"-b", "job-key:1", "--b=content-id:a:b", "prog"}),
            OptionParser::Outcome::parsed);
  EXPECT_EQ(session.breadcrumbs, (std::vector<std::string>{"job-key:1", "content-id:a:b"}));
  EXPECT_TRUE(session.parser.wasGiven("b"));
  EXPECT_FALSE(session.parser.wasGiven("d"));
}

TEST(OptionParserTest, GivenCountsAnExplicitlyEmptyValue) {
  SessionOptions session;
  ASSERT_EQ(session.parser.parse({"-d", "", "prog"}), OptionParser::Outcome::parsed);
  EXPECT_TRUE(session.parser.wasGiven("d"));
  EXPECT_EQ(session.directory, "");
}

TEST(OptionParserTest, DiagnosticsAreOneLineThenUsage) {
  struct Case {
    std::vector<std::string> arguments;
    std::string diagnostic;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-v", "-a"}, "flag needs an argument: -a"},
      {{"-g"}, "flag needs an argument: -g"},
      {{"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
      {{"-p="}, "invalid boolean value \"\" for -p: parse error"},
      {{"-v=\t"}, "invalid boolean value \"\\t\" for -v: parse error"},
      {{"-g", "ten"}, "invalid value \"ten\" for flag -g: parse error"},
      {{"-g", ""}, "invalid value \"\" for flag -g: parse error"},
      {{"-g", "0x"}, "invalid value \"0x\" for flag -g: parse error"},
      {{"-g", "1_000"}, "invalid value \"1_000\" for flag -g: parse error"},
      {{"-g", "09"}, "invalid value \"09\" for flag -g: parse error"},
      {{"-g", "-"}, "invalid value \"-\" for flag -g: parse error"},
      {{"-g", "1.5"}, "invalid value \"1.5\" for flag -g: parse error"},
      {{"-f", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -f: value out of range"},
      {{"-f", "-9223372036854775809"}, "invalid value \"-9223372036854775809\" for flag -f: value out of range"},
      {{"-f", "0x1ffffffffffffffff"}, "invalid value \"0x1ffffffffffffffff\" for flag -f: value out of range"},
      {{"-b", "nocolon"},
       "invalid value \"nocolon\" for flag -b: Breadcrumb must be provided as key:value: nocolon"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=v"}, "bad flag syntax: -=v"},
      {{"--=v"}, "bad flag syntax: --=v"},
  };
  for (const Case& c : cases) {
    SessionOptions session;
    std::string label = ::testing::PrintToString(c.arguments);
    EXPECT_EQ(session.parser.parse(c.arguments), OptionParser::Outcome::failed) << label;
    EXPECT_EQ(session.output.text(), c.diagnostic + "\n" + kSessionUsage) << label;
  }
}

TEST(OptionParserTest, RenderDriverNamesWithDashes) {
  RenderOptions render;
  ASSERT_EQ(render.parser.parse({"-r-package-manager", "none", "--py-varlock=none", "-rv", "4.3",
                                 "-q", "a", "-q", "b", "-f", "doc.qmd", "-v", "left"}),
            OptionParser::Outcome::parsed);
  EXPECT_EQ(render.rManager, "none");
  EXPECT_EQ(render.pythonManager, "none");
  EXPECT_EQ(render.rVersion, "4.3");
  EXPECT_EQ(render.pendrel, "b");
  EXPECT_EQ(render.file, "doc.qmd");
  EXPECT_TRUE(render.verbose);
  EXPECT_EQ(render.parser.remaining(), std::vector<std::string>{"left"});

  RenderOptions unknown;
  EXPECT_EQ(unknown.parser.parse({"-r-package"}), OptionParser::Outcome::failed);
  EXPECT_EQ(unknown.output.text(), std::string("flag provided but not defined: -r-package\n") + kRenderUsage);
}

}  // namespace
}  // namespace common
