#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "tavo-pendrel/configuration.h"
#include "tavo-pendrel/logger.h"

// Facts about where and as whom a render runs, logged first so that the log
// of a failed render can be read without access to the host. Every fact is
// required: the first one that cannot be obtained ends the run.
namespace pendrel {

// Host name, process id, Linux distribution, user and groups, the host
// product's version (when given), LANG and the working directory, in that
// order, one logged entry each.
common::Status logBreadcrumbs(const Logger& logger, const Logger& debug,
                              const Configuration& config);

common::Status logHostname(const Logger& logger);
common::Status logPid(const Logger& logger);
// Runs scripts/linux-release of the installation root and logs its output.
common::Status logOs(const Logger& logger, const Logger& debug);
// BREVIT when set and non-empty, as it is; else the directory two levels
// above the running executable.
common::Result<std::string> getProjectRoot();
// Runs `id`, found on PATH (never through a relative PATH entry).
common::Status logUserInfo(const Logger& logger, const Logger& debug);
common::Status logBrevitVersion(const Logger& logger, const std::string& version);
// One line per name, telling a variable set to "" from an unset one.
common::Status logEnvVars(const Logger& logger, const std::vector<std::string>& names);
common::Status logWorkingDir(const Logger& logger);

}  // namespace pendrel
