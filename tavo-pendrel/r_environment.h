#pragma once

#include <string>

#include "common/error.h"
#include "tavo-pendrel/configuration.h"
#include "tavo-pendrel/logger.h"

// Points the driver's environment at the configured R installation and, for
// content that brings its own package library, at that library. Exit status
// 14 (an exitCode error) means the installation changed under us, 13 that
// the content's library has to be rebuilt.
namespace pendrel {

// Nothing at all without an R binary; else checks it exists and its version,
// then sets PATH, R_HOME and, with the "stowbin" manager, R_LIBS.
common::Status configureR(const Logger& logger, const Logger& debug,
                          const Configuration& config);

// Compares the version R reports with `expectedRVersion`, byte for byte after
// trimming the report; an empty or "unknown" expectation runs nothing.
common::Status enforceRVersion(const Logger& logger, const Logger& debug,
                               const std::string& rBinary, const std::string& expectedRVersion);

// Sets R_HOME to the home R reports.
common::Status configureRHome(const Logger& logger, const Logger& debug,
                              const std::string& rBinary);

// Checks the content's library directory, as R names it below the working
// directory, for packages whose links lead nowhere, and puts it in front of
// R_LIBS when none is broken.
common::Status configureStowbin(const Logger& logger, const Logger& debug,
                                const std::string& rBinary);

}  // namespace pendrel
