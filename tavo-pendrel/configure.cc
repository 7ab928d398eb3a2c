/*
 * Binds each option to a Configuration field or a local, parses the arguments, then checks what
 * the parser cannot: in-place together with an output directory, the two manager names, and
 * leftover positional arguments. Help and parse failures become exit-code errors, 0 and 1.
 */
#include "tavo-pendrel/configure.h"

#include "common/options.h"
#include "common/writer.h"

namespace pendrel {

common::Result<Configuration> configure(const Logger& /*logger*/, Logger& debug, const std::string& program,
                                        const std::vector<std::string>& programArgs) {
  common::FdWriter standardError(2, "stderr");
  // Help and parse errors are written to file descriptor 2 through this writer.
  common::OptionParser parser(standardError,
                              "Usage: " + program + " <args>\n\nOstrel Brevit Pendrel driver.\n\nOptions:\n");
  Configuration config;
  std::string filename;
  bool verbose = false;
  parser.addString("q", &config.pendrelBinary, "pendrel", "Path to Pendrel.");
  parser.addString("r", &config.rBinary, "", "Path to R.");
  parser.addString("rv", &config.rVersion, "", "Expected R version.");
  parser.addString("r-package-manager", &config.rPackageManager, "stowbin", "Use the named R package manager.");
  parser.addString("py-varlock", &config.pythonEnvironmentManager, "venv",
                   "Use the named Python environment manager.");
  parser.addString("p", &config.pythonBinary, "", "Path to Python.");
  parser.addString("pv", &config.pythonVersion, "", "Expected Python version.");
  parser.addBool("i", &config.inPlace, false, "Render in-place.");
  parser.addString("o", &config.outputDir, "", "The target output directory.");
  parser.addString("f", &filename, "", "The target file when rendering.");
  parser.addBool("v", &verbose, false, "Verbose output.");
  parser.addString("cv", &config.brevitVersion, "", "The version of Ostrel Brevit. Logged if provided.");

  switch (parser.parse(programArgs)) {
    case common::OptionParser::Outcome::help: return common::Error::exitCode(0);
    case common::OptionParser::Outcome::failed: return common::Error::exitCode(1);
    case common::OptionParser::Outcome::parsed: break;
  }
  // Verbosity is applied before the later checks, so debug output stays off even when one of them
  // fails.
  if (!verbose) debug.setEnabled(false);

  if (config.inPlace && !config.outputDir.empty()) {
    return common::Error("Cannot use an output directory when rendering in-place");
  }
  // Only the exact names "stowbin" and "none" pass; nothing is forgiven, so "Stowbin" is refused.
  if (config.rPackageManager != "stowbin" && config.rPackageManager != "none") {
    return common::Error("Invalid value \"" + config.rPackageManager + "\" given for the R package manager");
  }
  if (config.pythonEnvironmentManager != "venv" && config.pythonEnvironmentManager != "none") {
    return common::Error("Invalid value \"" + config.pythonEnvironmentManager +
                         "\" given for the Python environment manager");
  }
  // Any argument the parser left over, such as a bare file name without -f, is refused.
  if (!parser.remaining().empty()) {
    return common::Error("Incorrect number of arguments. Try '" + program + " --help' for more information.");
  }
  // A single -f gives a one-element list; without it the list stays empty.
  if (!filename.empty()) config.filenames = {filename};
  return config;
}

}  // namespace pendrel
