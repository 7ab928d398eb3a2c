#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/writer.h"
#include "tavo-session/configuration.h"

namespace tavo_session {

// What the session's command line asks for.
struct SessionFlags {
  Configuration config;
  // Set when -d was given at all, an explicitly empty value too: the
  // directory for job.stdout and job.stderr ("" is the working directory).
  std::optional<std::string> outputDirectory;
  bool writePid = false;  // -p: the child's PID record on descriptor 3
  std::string program;    // the first argument after the options
  std::vector<std::string> programArgs;
};

// Parses and checks the session's options in `programArgs` (the arguments
// after the name `program` it was invoked under), in the order in which
// they are registered (-a, -d, -i, -g, -f, -v, -p, -b, -t).
//
// Errors:
// - of Error::Kind::exitCode, with nothing more to report, the session
//   ending with value(): 0 once the usage text, asked for, is written to
//   `diagnostics`; 1 once a parse diagnostic and the usage text are;
// - otherwise a failed check, which the caller logs as "Error: <message>"
//   and ends with 1, in this order: "The measurement frequency must be
//   greater than zero.", "Insufficient arguments. Try '<program> --help'
//   for more information.", "Unable to parse the start-time argument: ...".
common::Result<SessionFlags> parseSessionFlags(const std::string& program,
                                               const std::vector<std::string>& programArgs,
                                               common::Writer& diagnostics);

}  // namespace tavo_session
