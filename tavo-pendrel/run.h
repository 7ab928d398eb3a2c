#pragma once

#include <sys/types.h>

#include <functional>

#include "common/error.h"
#include "tavo-pendrel/configuration.h"
#include "tavo-pendrel/logger.h"

namespace pendrel {

// The effective user ID as the superuser refusal sees it; tests replace it.
extern std::function<uid_t()> osGeteuid;

// One render: refuses the superuser, prepares environment and project, runs
// the render tool, records the default target and copies the results. A
// non-zero status of the render tool comes back as an exit-code error.
common::Status run(const Logger& logger, const Logger& debug, const configuration& config);

// "Not allowed to run as root" when `osGeteuid` answers 0.
common::Status enforceUnprivilegedUser();

// Sets NO_COLOR, then configures R and Python for the children to come.
common::Status updateEnvironmentFromConfiguration(const Logger& logger, const Logger& debug,
                                                  const configuration& config);

}  // namespace pendrel
