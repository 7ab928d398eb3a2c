/*
 * Points the process environment at the Python interpreter content will run on. configurePython
 * first checks that the configured binary exists and updates PATH from it, then chooses by
 * pythonEnvironmentManager: "none" keeps that binary and asks it for its prefix, "venv" switches
 * to python/env/bin/python below the working directory after checking its version. It then sets
 * PENDREL_PYTHON, sets TESSEL_PYTHON when an R binary is configured, and adds the installation's
 * share/jupyter to JUPYTER_PATH when that exists. Errors meaning the process should end carry an
 * exit code, and the first failing step returns before any later variable is set.
 */
#include "tavo-pendrel/python_environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "tavo-pendrel/captured_command.h"
#include "tavo-pendrel/environment_path.h"
#include "common/lexical_path.h"

namespace pendrel {

namespace {

// Exit code for a bundle environment that is missing, fails to report its version or reports the
// wrong one.
constexpr int kBundleEnvironmentUnusable = 15;
// Exit code for a configured Python binary that cannot be stat'ed.
constexpr int kPythonBinaryMissing = 16;

// "-E" keeps PYTHON* variables of our environment from changing what the
// interpreter reports.
CapturedCommand runPython(const std::string& pythonBinary, const std::string& program) {
  common::Command command;
  command.program = checkedExecutable(pythonBinary);
  command.args = {"-E", "-c", program};
  // Standard error is combined with standard output, so anything the interpreter writes there ends
  // up in ran.output.
  return runCaptured(std::move(command), /*combined=*/true);
}

common::Result<std::string> workingDirectory() {
  std::vector<char> buffer(4096);
  // getcwd fails with ERANGE while the buffer is too short, so the buffer doubles (4096, 8192, …)
  // until the path fits; any other errno ends with an error.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return common::Error::fromErrno(errno, "getwd");
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

}  // namespace

common::Status configurePython(const Logger& logger, const Logger& debug,
                               const Configuration& config) {
  // With no Python binary nothing is checked, logged or set, whatever the manager or version says.
  if (config.pythonBinary.empty()) return {};

  struct stat status {};
  // Any stat failure, not only a missing file, is reported as a missing binary with exit code 16.
  if (::stat(config.pythonBinary.c_str(), &status) != 0) {
    logger.printf(
        "The Python binary is missing. This may indicate that Ostrel Brevit needs to be "
        "restarted. Please contact the server administrator.");
    return common::Error::exitCode(kPythonBinaryMissing);
  }
  // PATH is updated from the configured binary before the manager is looked at, so for "venv" the
  // bundle's bin directory later goes in front of this entry.
  if (auto updated = updatePathFromBinary(logger, debug, config.pythonBinary); !updated) {
    return updated;
  }

  PythonInstallation installation;
  // The manager name is compared exactly; an unknown one is an error returned after PATH has
  // already been updated.
  if (config.pythonEnvironmentManager == "none") {
    logger.printf("Running content using the current Python environment");
    logger.printf("Using Python binary: {}", config.pythonBinary);
    // Only "none" asks the interpreter for its prefix; "venv" uses python/env as the installation
    // directory.
    auto located = locatePythonInstallDir(logger, debug, config.pythonBinary);
    if (!located) return std::move(located).error();
    installation = {config.pythonBinary, std::move(located).value()};
  } else if (config.pythonEnvironmentManager == "venv") {
    logger.printf("Running content using Python from the virtual environment\n");
    auto configured = configureVenv(logger, debug, config.pythonVersion);
    if (!configured) return std::move(configured).error();
    installation = std::move(configured).value();
  } else {
    return common::Error("Python environment manager '" + config.pythonEnvironmentManager +
                         "' is not supported");
  }

  logger.printf("Configuring PENDREL_PYTHON={}", installation.pythonBin);
  if (auto set = setEnvironmentVariable("PENDREL_PYTHON", installation.pythonBin); !set) {
    return common::Error::wrap("Unable to configure PENDREL_PYTHON: ", std::move(set).error());
  }
  // Without an R binary TESSEL_PYTHON is left as inherited.
  if (!config.rBinary.empty()) {
    logger.printf("Configuring TESSEL_PYTHON={}", installation.pythonBin);
    if (auto set = setEnvironmentVariable("TESSEL_PYTHON", installation.pythonBin); !set) {
      return common::Error::wrap("Unable to configure TESSEL_PYTHON: ", std::move(set).error());
    }
  }

  const std::string jupyter =
      common::lexical_path::join({installation.pythonInstallDir, "share", "jupyter"});
  // The existence of a file or directory at the path is enough; since the prefix is taken
  // untrimmed, stray interpreter output makes this path miss.
  if (::stat(jupyter.c_str(), &status) == 0) {
    return addToEnvironmentPath(logger, debug, "JUPYTER_PATH", jupyter);
  }
  return {};
}

common::Result<PythonInstallation> configureVenv(const Logger& logger, const Logger& debug,
                                                 const std::string& pythonVersion) {
  auto cwd = workingDirectory();
  if (!cwd) {
    return common::Error::wrap("Unable to determine the path of the bundle Python environment: ",
                               std::move(cwd).error());
  }
  // Joining with the working directory makes the bundle paths absolute, e.g. /srv/app gives
  // /srv/app/python/env/bin/python.
  const std::string environment = common::lexical_path::join({cwd.value(), "python/env"});
  const std::string bundlePython = common::lexical_path::join({environment, "bin/python"});
  logger.printf("Using bundle Python binary: {}", bundlePython);

  struct stat status {};
  // The stat details go only to the debug logger; the main log gets the rebuild line and the
  // caller exit code 15.
  if (::stat(bundlePython.c_str(), &status) != 0) {
    debug.printf("Cannot inspect bundle Python {}: {}", bundlePython,
                 common::Error::fromErrno(errno, "stat " + bundlePython).message());
    logger.printf("Python environment was not successfully built; exiting to trigger rebuild.");
    return common::Error::exitCode(kBundleEnvironmentUnusable);
  }
  // The version is checked before PATH is touched, so a rejected bundle never lands on PATH.
  if (auto checked = enforceBundlePythonVersion(logger, debug, bundlePython, pythonVersion);
      !checked) {
    return std::move(checked).error();
  }
  if (auto updated = updatePathFromBinary(logger, debug, bundlePython); !updated) {
    return std::move(updated).error();
  }
  return PythonInstallation{bundlePython, environment};
}

common::Result<std::string> locatePythonInstallDir(const Logger& logger, const Logger& debug,
                                                   const std::string& pythonBinary) {
  // end='' keeps a newline off the printed prefix, since the output is returned without trimming.
  CapturedCommand ran = runPython(pythonBinary, "import sys; print(sys.exec_prefix, end='')");
  if (!ran.status) {
    debug.printf("Error when attempting to determine location of Python installation {}: {}\n{}",
                 pythonBinary, ran.status.error().message(), ran.output);
    logger.printf("Failed to locate Python installation; exiting...");
    return std::move(ran.status).error();
  }
  return std::move(ran.output);
}

common::Status enforceBundlePythonVersion(const Logger& logger, const Logger& debug,
                                          const std::string& bundlePythonBinary,
                                          const std::string& expectedPythonVersion) {
  // Empty or "unknown" skips the check without running the interpreter.
  if (expectedPythonVersion.empty() || expectedPythonVersion == "unknown") return {};
  CapturedCommand ran = runPython(
      bundlePythonBinary,
      "import sys; v = sys.version_info; print('%d.%d.%d' % (v[0], v[1], v[2]))");
  if (!ran.status) {
    debug.printf("Error when attempting to determine version of Python {}: {}\n{}",
                 bundlePythonBinary, ran.status.error().message(), ran.output);
    logger.printf("Python environment was not successfully built; exiting to trigger rebuild.");
    // A bundle that cannot report its version is treated like one that was never built.
    return common::Error::exitCode(kBundleEnvironmentUnusable);
  }
  // The comparison is exact after trimming, so an expected "3.11" does not match an actual
  // "3.11.4".
  const std::string actual = trimSpace(ran.output);
  if (actual == expectedPythonVersion) return {};
  logger.printf(
      "Python environment was built against Python {} while the current Python version is {}; "
      "exiting to trigger rebuild.",
      expectedPythonVersion, actual);
  return common::Error::exitCode(kBundleEnvironmentUnusable);
}

}  // namespace pendrel
