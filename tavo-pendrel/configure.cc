#include "tavo-pendrel/configure.h"

#include "common/options.h"
#include "common/writer.h"

namespace pendrel {

common::Result<Configuration> configure(const Logger& /*logger*/, Logger& debug, const std::string& program,
                                        const std::vector<std::string>& programArgs) {
  common::FdWriter standardError(2, "stderr");
  common::OptionParser parser(standardError,
                              "Usage: " + program + " <args>\n\nOstrel Brevit Pendrel driver.\n\nOptions:\n");
  Configuration config;
  std::string filename;
  bool verbose = false;
  parser.addString("q", &config.PendrelBinary, "pendrel", "Path to Pendrel.");
  parser.addString("r", &config.RBinary, "", "Path to R.");
  parser.addString("rv", &config.RVersion, "", "Expected R version.");
  parser.addString("r-package-manager", &config.RPackageManager, "stowbin", "Use the named R package manager.");
  parser.addString("py-varlock", &config.PythonEnvironmentManager, "venv",
                   "Use the named Python environment manager.");
  parser.addString("p", &config.PythonBinary, "", "Path to Python.");
  parser.addString("pv", &config.PythonVersion, "", "Expected Python version.");
  parser.addBool("i", &config.InPlace, false, "Render in-place.");
  parser.addString("o", &config.OutputDir, "", "The target output directory.");
  parser.addString("f", &filename, "", "The target file when rendering.");
  parser.addBool("v", &verbose, false, "Verbose output.");
  parser.addString("cv", &config.BrevitVersion, "", "The version of Ostrel Brevit. Logged if provided.");

  switch (parser.parse(programArgs)) {
    case common::OptionParser::Outcome::help: return common::Error::exitCode(0);
    case common::OptionParser::Outcome::failed: return common::Error::exitCode(1);
    case common::OptionParser::Outcome::parsed: break;
  }
  if (!verbose) debug.setEnabled(false);

  if (config.InPlace && !config.OutputDir.empty()) {
    return common::Error("Cannot use an output directory when rendering in-place");
  }
  if (config.RPackageManager != "stowbin" && config.RPackageManager != "none") {
    return common::Error("Invalid value \"" + config.RPackageManager + "\" given for the R package manager");
  }
  if (config.PythonEnvironmentManager != "venv" && config.PythonEnvironmentManager != "none") {
    return common::Error("Invalid value \"" + config.PythonEnvironmentManager +
                         "\" given for the Python environment manager");
  }
  if (!parser.remaining().empty()) {
    return common::Error("Incorrect number of arguments. Try '" + program + " --help' for more information.");
  }
  if (!filename.empty()) config.Filenames = {filename};
  return config;
}

}  // namespace pendrel
