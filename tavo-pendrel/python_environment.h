#pragma once

#include <string>

#include "common/error.h"
#include "tavo-pendrel/configuration.h"
#include "tavo-pendrel/logger.h"

// Points the driver's environment at the Python interpreter the content runs
// on: the given one ("none") or the content's own environment in python/env
// ("venv"). Exit status 16 (an exitCode error) means the given interpreter is
// missing, 15 that the content's environment has to be rebuilt.
namespace pendrel {

// Nothing at all without a Python binary; else sets PATH, PENDREL_PYTHON,
// TESSEL_PYTHON (only when R is configured too) and JUPYTER_PATH (only when
// the installation has share/jupyter).
common::Status configurePython(const Logger& logger, const Logger& debug,
                               const Configuration& config);

struct PythonInstallation {
  std::string pythonBin;         // the interpreter the content runs on
  std::string pythonInstallDir;  // its environment or installation prefix
};

// The content's environment python/env below the working directory, made
// absolute: checks its interpreter exists and its version, and puts its bin
// directory in front of PATH.
common::Result<PythonInstallation> configureVenv(const Logger& logger, const Logger& debug,
                                                 const std::string& pythonVersion);

// The prefix the interpreter reports for its platform-dependent files,
// exactly as printed (its standard error included, nothing trimmed). A
// failed command is returned unchanged.
common::Result<std::string> locatePythonInstallDir(const Logger& logger, const Logger& debug,
                                                   const std::string& pythonBinary);

// Compares major.minor.micro of the bundle interpreter with the expected
// version, byte for byte after trimming; empty or "unknown" runs nothing.
common::Status enforceBundlePythonVersion(const Logger& logger, const Logger& debug,
                                          const std::string& bundlePythonBinary,
                                          const std::string& expectedPythonVersion);

}  // namespace pendrel
