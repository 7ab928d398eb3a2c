#pragma once

#include <string>

#include "common/error.h"
#include "tavo-pendrel/logger.h"

// The driver's own environment, which every child it starts later inherits.
// Called from the driver's one sequence only: the environment is not
// guarded against concurrent change.
namespace pendrel {

// Sets `name` to `value`, replacing any previous value. The error carries
// the errno of setenv(3).
common::Status setEnvironmentVariable(const std::string& name, const std::string& value);

// Puts `add` in front of the colon-separated variable `name` (an unset or
// empty variable becomes `add` alone), without removing duplicates. Logs
// "Configuring NAME='VALUE'". Fails with "Unable to configure NAME='VALUE': ...".
common::Status addToEnvironmentPath(const Logger& logger, const Logger& debug,
                                    const std::string& name, const std::string& add);

// Puts the directory of `binary`, taken from the text alone, in front of
// PATH; a binary without a directory part leaves PATH alone and logs
// "Skipping PATH configuration from BINARY.".
common::Status updatePathFromBinary(const Logger& logger, const Logger& debug,
                                    const std::string& binary);

}  // namespace pendrel
