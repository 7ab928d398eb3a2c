#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "tavo-pendrel/configuration.h"
#include "tavo-pendrel/logger.h"

namespace pendrel {

// Parses the command line into a configuration. Help, and any parse problem,
// have written their text to standard error and come back as exit-code
// errors (0 and 1); the checks after parsing fail with plain errors. Without
// -v, `debug` is switched off.
common::Result<Configuration> configure(const Logger& logger, Logger& debug, const std::string& program,
                                        const std::vector<std::string>& programArgs);

}  // namespace pendrel
