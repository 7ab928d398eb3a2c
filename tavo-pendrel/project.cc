#include "tavo-pendrel/project.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/child.h"
#include "tavo-pendrel/whole_file.h"
#include "yaml/reader.h"
#include "yaml/writer.h"

namespace pendrel {
namespace {

common::Result<YamlNode> parseProjectYaml(const std::string& text, yaml::ParseCost* cost = nullptr) {
  auto tree = yaml::parseYaml(text, cost);
  if (!tree) return common::Error("cannot parse Pendrel YAML: " + tree.error().message());
  return tree;
}

// Whether `name` exists as any kind of entry (links are not followed);
// "does not exist" is an answer, every other failure an error.
common::Result<bool> entryExists(const char* name, struct stat& status) {
  if (::lstat(name, &status) == 0) return true;
  if (errno == ENOENT) return false;
  return common::Error::fromErrno(errno, std::string("lstat ") + name);
}

}  // namespace

common::Result<ProjectDetails> prepareProject(const Logger& logger, const Logger& debug,
                                              const Configuration& config) {
  // What a driver killed while it wrote the project files left beside them.
  for (const char* name : {kProjectFile, kProjectBackup}) {
    if (common::Status removed = removeStaleTemporaries(name); !removed) {
      logger.printf("Unable to remove what an earlier run left beside {}: {}", name, removed.error().message());
    }
  }

  auto isProject = isPendrelProject();
  if (!isProject) return std::move(isProject).error();

  if (!*isProject) {
    debug.print("Configuring output directory for non-project ...");
    common::Status configured =
        configureProject(logger, debug, config.inPlace ? "" : "_output", config.filenames);
    if (!configured) return std::move(configured).error();
    debug.print("Inspecting the project after output configuration ...");
    return inspect(logger, debug, config.pendrelBinary);
  }

  debug.print("Inspecting the project ...");
  auto details = inspect(logger, debug, config.pendrelBinary);
  if (!details) return details;
  const std::string& declared = details->config.project.outputDir;
  if (config.inPlace) {
    if (!declared.empty()) {
      return common::Error("cannot render in-place when the project has a declared output directory: " + declared);
    }
    return details;
  }
  if (!declared.empty()) return details;

  debug.print("Configuring output directory ...");
  common::Status configured = configureProject(logger, debug, "_output", {});
  if (!configured) return std::move(configured).error();
  debug.print("Inspecting the project after output configuration ...");
  return inspect(logger, debug, config.pendrelBinary);
}

common::Result<bool> isPendrelProject() {
  struct stat status {};
  return entryExists(kProjectFile, status);
}

common::Result<ProjectDetails> inspect(const Logger& /*logger*/, const Logger& /*debug*/,
                                       const std::string& command) {
  common::Command inspectCommand;
  inspectCommand.program = command;
  inspectCommand.args = {"inspect"};
  inspectCommand.in = common::Stdio::nullDevice();
  inspectCommand.out = common::Stdio::pipe();
  inspectCommand.err = common::Stdio::inherit();
  auto ran = common::output(std::move(inspectCommand), false);
  if (!ran) return common::Error("Error running 'pendrel inspect': " + ran.error().message());
  if (!ran->status) return common::Error("Error running 'pendrel inspect': " + ran->status.error().message());
  return decodeProjectDetails(ran->text);
}

common::Status configureProject(const Logger& /*logger*/, const Logger& debug, const std::string& outputDir,
                                const std::vector<std::string>& renderList) {
  debug.print("Reading YAML backup ...");
  auto base = readConfigurationBase();
  if (!base) return std::move(base).error();
  yaml::ParseCost cost;
  auto loaded = parseProjectYaml(base->file.content, &cost);
  if (!loaded) return std::move(loaded).error();
  if (debug.enabled()) debug.printf("Loaded YAML: {}", yaml::dumpYaml(*loaded));
  auto updated = updateProjectConfiguration(std::move(loaded).value(), outputDir, renderList);
  if (!updated) return std::move(updated).error();

  // Only now that the project file is known to load and update does it
  // become the backup: a backup of a file that is then refused would be the
  // base of every later run, however the user mended the project file.
  if (!base->fromBackup) {
    debug.print("Creating YAML backup ...");
    common::Status backedUp = backupPendrelYaml(base->file);
    if (!backedUp) return backedUp;
  }
  const mode_t bits = base->file.status.st_mode;
  base->file.content = std::string();

  debug.print("Writing updated YAML ...");
  if (debug.enabled()) debug.printf("Updated YAML: {}", yaml::dumpYaml(*updated));
  // Written whole beside it first: a failure, or the driver's end, half way
  // never leaves the render tool a truncated project file. The text gets
  // its room at once: what the tree read was charged, and a few lines that
  // the update adds.
  constexpr std::size_t kUpdateBytes = 4096;
  return replaceFile(kProjectFile, yaml::writeYaml(*updated, cost.writtenBytes + kUpdateBytes), bits);
}

common::Result<ConfigurationBase> readConfigurationBase() {
  struct stat status {};
  auto backupExists = entryExists(kProjectBackup, status);
  if (!backupExists) return std::move(backupExists).error();
  if (*backupExists) {
    auto backup = readRegularFile(kProjectBackup, kMaxProjectFileBytes);
    if (!backup) return std::move(backup).error();
    return ConfigurationBase{std::move(backup).value(), true};
  }
  auto projectExists = entryExists(kProjectFile, status);
  if (!projectExists) return std::move(projectExists).error();
  if (!*projectExists) {
    // An empty backup, as a new file would have it.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    RegularFile none{{}, {}};
    none.status.st_mode = S_IFREG | (0666 & ~mask);
    return ConfigurationBase{std::move(none), false};
  }
  // A link there is followed, and the backup takes the bits of the file it
  // leads to, so that a linked project file does not turn into a
  // world-writable one.
  auto project = readRegularFile(kProjectFile, kMaxProjectFileBytes);
  if (!project) return std::move(project).error();
  return ConfigurationBase{std::move(project).value(), false};
}

common::Status backupPendrelYaml(const RegularFile& project) {
  // Whole or not at all, and never over a backup that is there already
  // (made meanwhile, say), as it is never made again.
  return createFileOnce(kProjectBackup, project.content, project.status.st_mode);
}

common::Result<YamlNode> loadYaml(const std::string& filename) {
  auto file = readRegularFile(filename, kMaxProjectFileBytes);
  if (!file) return std::move(file).error();
  return parseProjectYaml(file->content);
}

common::Result<YamlNode> updateProjectConfiguration(YamlNode tree, const std::string& outputDir,
                                                    const std::vector<std::string>& renderList) {
  if (tree.kind() == YamlNode::Kind::null) tree = YamlNode::makeMapping();
  // A set, or a mapping of some application's tag, is read as something
  // else than a mapping, and a set drops the value written into it.
  if (!tree.isPlainMapping()) return common::Error("unexpected top-level YAML structure: not a map");
  YamlNode* project = tree.find("project");
  if (project == nullptr) {
    tree.set(YamlNode::makeString("project"), YamlNode::makeMapping());
    project = tree.find("project");
  } else if (!project->isPlainMapping()) {
    return common::Error("unexpected YAML project structure: not a map");
  }
  const YamlNode outputDirKey = YamlNode::makeString("output-dir");
  if (!outputDir.empty()) {
    project->set(outputDirKey, YamlNode::makeString(outputDir));
  } else {
    project->erase(outputDirKey);
  }
  if (!renderList.empty()) {
    YamlNode list = YamlNode::makeList();
    for (const std::string& name : renderList) list.mutableItems().push_back(YamlNode::makeString(name));
    project->set(YamlNode::makeString("render"), std::move(list));
  }
  return tree;
}

}  // namespace pendrel
