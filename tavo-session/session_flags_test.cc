/*
 * Tests parseSessionFlags through Parsed, which makes one parse the way runMain does and captures
 * everything written to diagnostics. The cases cover help requests, defaults, value syntax and
 * where option parsing stops, breadcrumb order, one-line parse diagnostics followed by the usage,
 * and the checks that follow a clean parse. Exit-code errors are told apart from plain ones
 * through Parsed::exitCode.
 */
#include "tavo-session/session_flags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tavo-session/tests/usage_text.h"

namespace tavo_session {
namespace {

using namespace std::chrono_literals;

// The usage text is built for the same program name that Parsed passes, so the texts compare
// exactly.
const std::string kSessionUsage = test_text::usageText("tavo-session");

// One parse as runMain makes it, with what it wrote.
struct Parsed {
  // output is declared before flags, so it is constructed before flags' initializer runs the parse
  // that writes into it.
  common::StringWriter output;
  // The constructor's initializer replaces this default, so every Parsed holds a real parse
  // result.
  common::Result<SessionFlags> flags = common::Error("not parsed");
  explicit Parsed(const std::vector<std::string>& arguments)
      : flags(parseSessionFlags("tavo-session", arguments, output)) {}
  // The status the session ends with at once, when the parse says so.
  std::optional<int> exitCode() const {
    // A success or a plain error yields nullopt; only an exit-code error ends the session at once.
    if (flags || flags.error().kind() != common::Error::Kind::exitCode) return std::nullopt;
    return flags.error().value();
  }
};

TEST(ParseSessionFlags, HelpWritesOnlyTheUsage) {
  // Every spelling of help, even -help=1, ends the parse with only the usage written, although the
  // undefined -zz follows it; the -v before it is accepted.
  for (const char* ask : {"-h", "-help", "--help", "--h", "-help=1"}) {
    const Parsed parsed({"-v", ask, "-zz"});
    EXPECT_EQ(parsed.exitCode(), 0) << ask;
    EXPECT_EQ(parsed.output.text(), kSessionUsage) << ask;
  }
}

TEST(ParseSessionFlags, DefaultsAndWhatTheCommandLineAsksFor) {
  // Naming only a program shows every default, and that nothing is written.
  const Parsed defaults({"prog"});
  ASSERT_TRUE(defaults.flags.ok()) << defaults.flags.error().message();
  const SessionFlags& flags = *defaults.flags;
  EXPECT_EQ(flags.config.address, "127.0.0.1:9999");
  EXPECT_EQ(flags.config.frequency, 1s);
  EXPECT_EQ(flags.config.idle, 0s);
  EXPECT_EQ(flags.config.grace, 0s);
  EXPECT_FALSE(flags.config.verbose);
  EXPECT_FALSE(flags.config.startTime.has_value());
  EXPECT_TRUE(flags.config.breadcrumbs.empty());
  EXPECT_EQ(flags.outputDirectory, std::nullopt);
  EXPECT_FALSE(flags.writePid);
  EXPECT_EQ(flags.program, "prog");
  EXPECT_EQ(flags.programArgs, std::vector<std::string>{});
  EXPECT_EQ(defaults.output.text(), "");

  // The empty -d is given explicitly, and -x after the program belongs to the program rather than
  // to the session.
  const Parsed given({"-p", "-d", "", "-t", "2023-04-05T06:07:08", "prog", "-x"});
  ASSERT_TRUE(given.flags.ok()) << given.flags.error().message();
  EXPECT_EQ(given.flags->outputDirectory, "") << "an explicitly empty -d asks for the files";
  EXPECT_TRUE(given.flags->writePid);
  ASSERT_TRUE(given.flags->config.startTime.has_value());
  // The expected value counts the given wall time as UTC seconds since the epoch.
  EXPECT_DOUBLE_EQ(given.flags->config.startTime->unixSeconds(), 1680674828.0);
  EXPECT_EQ(given.flags->programArgs, std::vector<std::string>{"-x"});
}

TEST(ParseSessionFlags, ValuesAndWhereParsingStops) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> run;  // the program and its arguments
    std::string address;
    std::chrono::nanoseconds grace;
    bool verbose;
  };
  // These cases show where parsing stops. The first non-option ends it, so a later -v goes to the
  // program. "--" ends it and is dropped, while a lone "-" becomes the program. A bool flag never
  // takes the next argument, so "true" becomes the program. Integers accept a sign and 0x, 0o, a
  // leading 0 or 0B prefixes.
  const Case cases[] = {
      {{"-a", "x:1", "prog", "-v"}, {"prog", "-v"}, "x:1", 0s, false},
      {{"--a=x:2", "--v", "prog"}, {"prog"}, "x:2", 0s, true},
      {{"-a", "-v", "prog"}, {"prog"}, "-v", 0s, false},  // the next argument even with a dash
      {{"-a=", "prog"}, {"prog"}, "", 0s, false},
      {{"-a=b=c", "p"}, {"p"}, "b=c", 0s, false},
      {{"-v", "--", "-g", "3"}, {"-g", "3"}, "127.0.0.1:9999", 0s, true},
      {{"-v", "-", "-g", "3"}, {"-", "-g", "3"}, "127.0.0.1:9999", 0s, true},
      {{"-v", "true", "-g", "3"}, {"true", "-g", "3"}, "127.0.0.1:9999", 0s, true},
      {{"-v=false", "-v=T", "-v=0", "p"}, {"p"}, "127.0.0.1:9999", 0s, false},
      {{"-g", "1", "-g", "2", "p"}, {"p"}, "127.0.0.1:9999", 2s, false},  // last one wins
      {{"-g=-0x1F", "p"}, {"p"}, "127.0.0.1:9999", -31s, false},
      {{"-g", "0o17", "p"}, {"p"}, "127.0.0.1:9999", 15s, false},
      {{"-g", "017", "p"}, {"p"}, "127.0.0.1:9999", 15s, false},
      {{"-g", "0B101", "p"}, {"p"}, "127.0.0.1:9999", 5s, false},
      // Beyond what nanoseconds hold: saturated, never wrapped around.
      {{"-g", "+9223372036854775807", "p"}, {"p"}, "127.0.0.1:9999", std::chrono::nanoseconds::max(), false},
      {{"-g", "-9223372036854775808", "p"}, {"p"}, "127.0.0.1:9999", std::chrono::nanoseconds::min(), false},
      {{"-g", "0", "p"}, {"p"}, "127.0.0.1:9999", 0s, false},
  };
  // Each successful case must also write nothing to diagnostics.
  for (const Case& c : cases) {
    const Parsed parsed(c.arguments);
    const std::string label = ::testing::PrintToString(c.arguments);
    ASSERT_TRUE(parsed.flags.ok()) << label << ": " << parsed.flags.error().message();
    // The program and its arguments are joined again, so that one comparison covers where parsing
    // stopped.
    std::vector<std::string> run{parsed.flags->program};
    run.insert(run.end(), parsed.flags->programArgs.begin(), parsed.flags->programArgs.end());
    EXPECT_EQ(run, c.run) << label;
    EXPECT_EQ(parsed.flags->config.address, c.address) << label;
    EXPECT_EQ(parsed.flags->config.grace, c.grace) << label;
    EXPECT_EQ(parsed.flags->config.verbose, c.verbose) << label;
    EXPECT_EQ(parsed.output.text(), "") << label;
  }
}

TEST(ParseSessionFlags, EveryBreadcrumbInCommandLineOrder) {
  // Both spellings of -b are kept, in command-line order, and joined by ", "; the value may itself
  // contain colons.
  const Parsed parsed({"-b", "job-key:1", "--b=content-id:a:b", "prog"});
  ASSERT_TRUE(parsed.flags.ok()) << parsed.flags.error().message();
  EXPECT_EQ(parsed.flags->config.breadcrumbs.string(), "job-key:1, content-id:a:b");
}

TEST(ParseSessionFlags, DiagnosticsAreOneLineThenUsage) {
  struct Case {
    std::vector<std::string> arguments;
    std::string diagnostic;
  };
  // Each failure writes one diagnostic line followed by the usage, and the parse ends with 1. Flag
  // names appear with a single dash even when two were given. An out-of-range -f fails here,
  // before the frequency check can run. 09 is rejected because a leading 0 reads as octal.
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
    const Parsed parsed(c.arguments);
    const std::string label = ::testing::PrintToString(c.arguments);
    EXPECT_EQ(parsed.exitCode(), 1) << label;
    EXPECT_EQ(parsed.output.text(), c.diagnostic + "\n" + kSessionUsage) << label;
  }
}

// The checks after a clean parse, in their order: each is a message for
// the caller to log, with nothing written.
TEST(ParseSessionFlags, FailedChecksAreMessagesInTheirOrder) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // "-f 0" without a program gets the frequency message, which shows that check comes first. A
  // start time with a trailing Z is rejected; only the message's prefix is compared, since the
  // rest comes from parseStartTime.
  const Case cases[] = {
      {{"-f", "0"}, "The measurement frequency must be greater than zero."},
      {{"-f", "-3", "prog"}, "The measurement frequency must be greater than zero."},
      {{"-v"}, "Insufficient arguments. Try 'tavo-session --help' for more information."},
      {{"-t", "2023-04-05T06:07:08Z", "prog"}, "Unable to parse the start-time argument: "},
  };
  for (const Case& c : cases) {
    const Parsed parsed(c.arguments);
    const std::string label = ::testing::PrintToString(c.arguments);
    ASSERT_FALSE(parsed.flags.ok()) << label;
    // A plain kind, not exitCode, tells the caller to log the message itself and end with 1.
    EXPECT_EQ(parsed.flags.error().kind(), common::Error::Kind::plain) << label;
    EXPECT_TRUE(parsed.flags.error().message().starts_with(c.message)) << label << ": "
                                                                       << parsed.flags.error().message();
    EXPECT_EQ(parsed.output.text(), "") << label;
  }
}

}  // namespace
}  // namespace tavo_session
