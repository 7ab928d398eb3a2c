#include "tavo-pendrel/project.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/child.h"
#include "common/unique_fd.h"
#include "tavo-pendrel/output_copy.h"
#include "yaml/reader.h"
#include "yaml/writer.h"

namespace pendrel {
namespace {

// Whether `name` exists as any kind of entry (links are not followed);
// "does not exist" is an answer, every other failure an error.
common::Result<bool> entryExists(const char* name, struct stat& status) {
  if (::lstat(name, &status) == 0) return true;
  if (errno == ENOENT) return false;
  return common::Error::fromErrno(errno, std::string("lstat ") + name);
}

// The permission bits to give a copy of `name`. A link's own bits are
// always rwxrwxrwx; the copy takes those of the file it points to instead,
// so a linked project file does not turn into a world-writable one.
common::Result<struct stat> permissionSource(const char* name, const struct stat& linkStatus) {
  if (!S_ISLNK(linkStatus.st_mode)) return linkStatus;
  struct stat target {};
  if (::stat(name, &target) != 0) return common::Error::fromErrno(errno, std::string("stat ") + name);
  return target;
}

common::Result<std::string> readWholeFile(const std::string& filename) {
  common::UniqueFd file(::open(filename.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return common::Error::fromErrno(errno, "open " + filename);
  std::string text;
  char buffer[16 * 1024];
  for (;;) {
    ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return common::Error::fromErrno(errno, "read " + filename);
    }
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

common::Status writeAll(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return common::Error::fromErrno(errno, "write " + name);
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

}  // namespace

common::Result<projectDetails> prepareProject(const Logger& logger, const Logger& debug,
                                              const configuration& config) {
  auto isProject = isPendrelProject();
  if (!isProject) return std::move(isProject).error();

  if (!*isProject) {
    debug.print("Configuring output directory for non-project ...");
    common::Status configured =
        configureProject(logger, debug, config.InPlace ? "" : "_output", config.Filenames);
    if (!configured) return std::move(configured).error();
    debug.print("Inspecting the project after output configuration ...");
    return inspect(logger, debug, config.PendrelBinary);
  }

  debug.print("Inspecting the project ...");
  auto details = inspect(logger, debug, config.PendrelBinary);
  if (!details) return details;
  const std::string& declared = details->config.project.OutputDir;
  if (config.InPlace) {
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
  return inspect(logger, debug, config.PendrelBinary);
}

common::Result<bool> isPendrelProject() {
  struct stat status {};
  return entryExists(kProjectFile, status);
}

common::Result<projectDetails> inspect(const Logger& /*logger*/, const Logger& /*debug*/,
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
  debug.print("Creating YAML backup ...");
  common::Status backedUp = backupPendrelYAML();
  if (!backedUp) return backedUp;

  debug.print("Reading YAML backup ...");
  struct stat backupStatus {};
  if (::lstat(kProjectBackup, &backupStatus) != 0) {
    return common::Error::fromErrno(errno, std::string("lstat ") + kProjectBackup);
  }
  auto bits = permissionSource(kProjectBackup, backupStatus);
  if (!bits) return std::move(bits).error();
  auto loaded = loadYAML(kProjectBackup);
  if (!loaded) return std::move(loaded).error();
  debug.Printf("Loaded YAML: {}", yaml::dumpYaml(*loaded));

  auto updated = updateProjectConfiguration(std::move(loaded).value(), outputDir, renderList);
  if (!updated) return std::move(updated).error();
  debug.print("Writing updated YAML ...");
  debug.Printf("Updated YAML: {}", yaml::dumpYaml(*updated));

  common::UniqueFd file(::open(kProjectFile, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.valid()) return common::Error::fromErrno(errno, std::string("open ") + kProjectFile);
  if (::fchmod(file.get(), bits->st_mode & 07777) != 0) {
    return common::Error::fromErrno(errno, std::string("chmod ") + kProjectFile);
  }
  common::Status written = writeAll(file.get(), yaml::writeYaml(*updated), kProjectFile);
  if (!written) return written;
  if (::close(file.release()) != 0) return common::Error::fromErrno(errno, std::string("close ") + kProjectFile);
  return {};
}

common::Status backupPendrelYAML() {
  struct stat status {};
  auto backupExists = entryExists(kProjectBackup, status);
  if (!backupExists) return std::move(backupExists).error();
  if (*backupExists) return {};

  auto projectExists = entryExists(kProjectFile, status);
  if (!projectExists) return std::move(projectExists).error();
  if (!*projectExists) return touchFile(kProjectBackup);
  auto bits = permissionSource(kProjectFile, status);
  if (!bits) return std::move(bits).error();
  // The project file is the user's own content; a link there is followed.
  return copyFile(kProjectFile, *bits, kProjectBackup, SourceLinks::follow);
}

common::Result<YamlNode> loadYAML(const std::string& filename) {
  auto text = readWholeFile(filename);
  if (!text) return std::move(text).error();
  auto tree = yaml::parseYaml(*text);
  if (!tree) return common::Error("cannot parse Pendrel YAML: " + tree.error().message());
  return tree;
}

common::Result<YamlNode> updateProjectConfiguration(YamlNode tree, const std::string& outputDir,
                                                    const std::vector<std::string>& renderList) {
  if (tree.kind == YamlNode::Kind::null) tree = YamlNode::makeMapping();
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
    for (const std::string& name : renderList) list.items.push_back(YamlNode::makeString(name));
    project->set(YamlNode::makeString("render"), std::move(list));
  }
  return tree;
}

}  // namespace pendrel
