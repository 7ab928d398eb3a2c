/*
 * Turns the session's command line into SessionFlags. registerOptions binds each option to a field
 * of a local OptionValues, and the parser fills those fields. parseSessionFlags then checks the
 * frequency and that a program remains, parses -t, and copies everything into the configuration,
 * turning second counts into nanoseconds. Help and parse failures come back as exit-code errors (0
 * and 1); failed checks come back as plain errors with a message.
 */
#include "tavo-session/session_flags.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include "common/options.h"

namespace tavo_session {
namespace {

// Whole seconds from the command line, saturated instead of overflowing for
// values that nanoseconds cannot hold.
std::chrono::nanoseconds secondsOption(std::int64_t seconds) {
  // kLimit is the largest whole-second count whose nanoseconds fit in int64, 9223372036; a larger
  // count multiplied by 1e9 would overflow.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  // For example, 9223372037 seconds saturates to nanoseconds::max(), and -9223372037 saturates to
  // min().
  if (seconds > kLimit) return std::chrono::nanoseconds::max();
  if (seconds < -kLimit) return std::chrono::nanoseconds::min();
  // Within ±kLimit the conversion from seconds to nanoseconds is exact.
  return std::chrono::seconds(seconds);
}

// The option values as the parser fills them.
struct OptionValues {
  std::string address, outputDirectory, startTime;
  std::int64_t idleSeconds = 0, graceSeconds = 0, frequencySeconds = 0;
  bool verbose = false, writePid = false;
  BreadcrumbFlags breadcrumbs;
};

// The parser keeps pointers into `values`, and the -b callback captures it by reference, so
// `values` must outlive parser.parse.
void registerOptions(common::OptionParser& parser, OptionValues& values) {
  parser.addString("a", &values.address, "127.0.0.1:9999", "The HTTP listen address.");
  parser.addString("d", &values.outputDirectory, "",
                   "The directory to write stdout/stderr output files.");
  parser.addInt("i", &values.idleSeconds, 0,
                "Maximum time between observed pings before self-destruction. Zero disables "
                "idle-check.");
  parser.addInt("g", &values.graceSeconds, 0,
                "Time between sending SIGINT and SIGKILL to the child process. Zero skips SIGINT.");
  parser.addInt("f", &values.frequencySeconds, 1, "Specifies how often process usage is measured.");
  parser.addBool("v", &values.verbose, false, "Verbose output.");
  parser.addBool("p", &values.writePid, false,
                 "Whether the session should write the session and child PIDs to fd/3");
  // -b goes through a callback so that each occurrence is handed to BreadcrumbFlags::set; set's
  // result decides whether the value is accepted.
  parser.addValue(
      "b", [&values](const std::string& value) { return values.breadcrumbs.set(value); },
      "Breadcrumb data as key:value. Logged before child process is launched.");
  parser.addString("t", &values.startTime, "", "The time that the job was originally started.");
}

}  // namespace

common::Result<SessionFlags> parseSessionFlags(const std::string& program,
                                               const std::vector<std::string>& programArgs,
                                               common::Writer& diagnostics) {
  OptionValues values;
  common::OptionParser parser(
      diagnostics, "Usage: " + program +
                       " <options> <program> <program-args>\n\nOstrel Brevit process session.\n\n"
                       "Options:\n");
  registerOptions(parser, values);
  // The caller ends the session with the exit code's value: 0 after help, 1 after a diagnostic.
  switch (parser.parse(programArgs)) {
    case common::OptionParser::Outcome::help: return common::Error::exitCode(0);
    case common::OptionParser::Outcome::failed: return common::Error::exitCode(1);
    case common::OptionParser::Outcome::parsed: break;
  }

  // In this order: a bad -f is reported even without a program.
  if (values.frequencySeconds < 1) {
    return common::Error("The measurement frequency must be greater than zero.");
  }
  const std::vector<std::string>& remaining = parser.remaining();
  // remaining holds what follows the options; when it is empty, no program was named.
  if (remaining.empty()) {
    return common::Error("Insufficient arguments. Try '" + program +
                         " --help' for more information.");
  }

  SessionFlags flags;
  // An empty -t leaves startTime unset rather than being parsed.
  if (!values.startTime.empty()) {
    auto parsed = parseStartTime(values.startTime);
    if (!parsed) {
      return common::Error("Unable to parse the start-time argument: " + parsed.error().message());
    }
    flags.config.startTime = parsed.value();
  }
  flags.config.address = values.address;
  // Idle and grace are not range-checked, so negative values pass through (-g=-0x1F gives -31s);
  // only the frequency is checked above.
  flags.config.idle = secondsOption(values.idleSeconds);
  flags.config.grace = secondsOption(values.graceSeconds);
  flags.config.frequency = secondsOption(values.frequencySeconds);
  flags.config.verbose = values.verbose;
  flags.config.breadcrumbs = std::move(values.breadcrumbs);
  // wasGiven rather than a non-empty test, so that -d "" still yields "" and the output files go
  // to the working directory.
  if (parser.wasGiven("d")) flags.outputDirectory = values.outputDirectory;
  flags.writePid = values.writePid;
  // The check above guarantees that remaining has at least this one element.
  flags.program = remaining.front();
  flags.programArgs.assign(remaining.begin() + 1, remaining.end());
  return flags;
}

}  // namespace tavo_session
