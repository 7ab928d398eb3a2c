#include "tavo-pendrel/run.h"


#include <cerrno>
#include <cstdlib>
#include <optional>

#include "tavo-pendrel/default_target.h"
#include "tavo-pendrel/diagnostics.h"
#include "tavo-pendrel/output_copy.h"
#include "tavo-pendrel/outputmetadata/outputmetadata.h"
#include "tavo-pendrel/project.h"
#include "tavo-pendrel/python_environment.h"
#include "tavo-pendrel/r_environment.h"
#include "tavo-pendrel/render.h"

namespace pendrel {

common::Status enforceUnprivilegedUser(const Configuration& config) {
  if (config.osGeteuid() == 0) return common::Error("Not allowed to run as root");
  return {};
}

common::Status updateEnvironmentFromConfiguration(const Logger& logger, const Logger& debug,
                                                  const Configuration& config) {
  if (::setenv("NO_COLOR", "1", 1) != 0) {
    return common::Error::wrap("Unable to configure NO_COLOR: ", common::Error::fromErrno(errno, "setenv"));
  }
  // R, then Python: configureR and configurePython set the variables that
  // the render tool and its interpreters read.
  if (auto configured = configureR(logger, debug, config); !configured) return configured;
  return configurePython(logger, debug, config);
}

common::Status run(const Logger& logger, const Logger& debug, const Configuration& config,
                   common::Launcher& launcher) {
  common::Status status = enforceUnprivilegedUser(config);
  if (!status) return status;

  // Run diagnostics, before the environment changes.
  status = logBreadcrumbs(logger, debug, config);
  if (!status) return status;

  status = updateEnvironmentFromConfiguration(logger, debug, config);
  if (!status) return status;

  auto details = prepareProject(logger, debug, config);
  if (!details) return std::move(details).error();
  const std::string outputDirectory = details->config.project.outputDir;
  if (!config.inPlace && outputDirectory.empty()) {
    return common::Error("Project does not have an 'config.project.output-dir'");
  }

  logger.print("Running 'pendrel render'");
  auto exitCode = runRenderCommand(config, launcher);
  if (!exitCode) return std::move(exitCode).error();
  if (*exitCode != 0) return common::Error::exitCode(*exitCode);

  if (config.inPlace) {
    logger.print("Rendered in-place; results are in the current working directory");
    return {};
  }

  // A target within the render output fails the run before anything is
  // written, so that the render output stays as the render left it.
  std::optional<OutputCopy> copy;
  if (!config.outputDir.empty()) {
    auto prepared = OutputCopy::prepare(outputDirectory, config.outputDir);
    if (!prepared) return std::move(prepared).error();
    copy.emplace(std::move(prepared).value());
  }

  status = recordDefaultTarget(logger, debug, outputDirectory, config.filenames);
  if (!status) return status;

  // Output metadata: read .output_metadata.json from the output directory
  // and, when the file is present, validate it. Without the file there is
  // nothing to check.
  auto metadata = outputmetadata::newOutputMetadata(outputDirectory);
  if (!metadata) return std::move(metadata).error();
  if (metadata->found) {
    status = outputmetadata::validate(logger, outputDirectory, metadata->metadata);
    if (!status) return status;
  }

  if (!copy) {
    logger.printf("Rendered without target output directory; results are in {}", outputDirectory);
    return {};
  }
  logger.printf("Copying results from {} to {}", outputDirectory, config.outputDir);
  return std::move(*copy).run();
}

}  // namespace pendrel
