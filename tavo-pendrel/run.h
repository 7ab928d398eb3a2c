#pragma once

#include "common/error.h"
#include "common/launcher.h"
#include "tavo-pendrel/configuration.h"
#include "tavo-pendrel/logger.h"

namespace pendrel {

// One render: refuses the superuser, prepares environment and project, runs
// the render tool, records the default target and copies the results. A
// non-zero status of the render tool comes back as an exit-code error.
// `launcher` starts the render tool.
common::Status run(const Logger& logger, const Logger& debug, const Configuration& config,
                   common::Launcher& launcher = common::systemLauncher());

// "Not allowed to run as root" when `config.osGeteuid` answers 0.
common::Status enforceUnprivilegedUser(const Configuration& config);

// Sets NO_COLOR, then configures R and Python for the children to come.
common::Status updateEnvironmentFromConfiguration(const Logger& logger, const Logger& debug,
                                                  const Configuration& config);

}  // namespace pendrel
