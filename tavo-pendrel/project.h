#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "tavo-pendrel/configuration.h"
#include "tavo-pendrel/logger.h"
#include "tavo-pendrel/project_details.h"
#include "tavo-pendrel/whole_file.h"
#include "yaml/node.h"

namespace pendrel {

using yaml::YamlNode;

// Project preparation works on these files of the working directory.
inline constexpr const char* kProjectFile = "_pendrel.yml";
inline constexpr const char* kProjectBackup = "_pendrel.yml.orig";

// Makes sure the render tool will write into one known output directory:
// inspects the project and, where it declares none, rewrites `_pendrel.yml`
// from its backup. Returns the details of the last inspection.
common::Result<ProjectDetails> prepareProject(const Logger& logger, const Logger& debug,
                                              const Configuration& config);

// Whether `_pendrel.yml` exists as any kind of entry (a dangling link counts).
common::Result<bool> isPendrelProject();

// Runs `command inspect` and decodes its standard output.
common::Result<ProjectDetails> inspect(const Logger& logger, const Logger& debug, const std::string& command);

// Writes `_pendrel.yml` from the backup's settings with `output-dir` set to
// `outputDir` (removed when empty) and `render` set to `renderList` (kept
// when empty), and the backup's permission bits. Without a backup the
// project file (or, without one, nothing) is the base, and becomes the
// backup once it has loaded and updated: a file that is refused leaves both
// files as they were. The new file replaces `_pendrel.yml` whole or not at
// all.
common::Status configureProject(const Logger& logger, const Logger& debug, const std::string& outputDir,
                                const std::vector<std::string>& renderList);

// What a configuration starts from: the backup's content when there is a
// backup, else the project file's (a regular file of at most
// kMaxProjectFileBytes, a link to one followed), else nothing, with the
// bits of a new file.
struct ConfigurationBase {
  RegularFile file;
  bool fromBackup = false;
};
common::Result<ConfigurationBase> readConfigurationBase();

// Keeps `project`, the project file as read before the first change, as
// `_pendrel.yml.orig` with its bits (an empty project for a directory
// without one); never overwrites a backup.
common::Status backupPendrelYaml(const RegularFile& project);

// Reads a YAML file's first document; an empty file is a null tree. Only a
// regular file of at most kMaxProjectFileBytes is read.
common::Result<YamlNode> loadYaml(const std::string& filename);

// Sets or removes `project.output-dir` and sets `project.render` in `tree`.
common::Result<YamlNode> updateProjectConfiguration(YamlNode tree, const std::string& outputDir,
                                                    const std::vector<std::string>& renderList);

}  // namespace pendrel
