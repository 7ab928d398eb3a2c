/*
 * Prepares the process environment for running R content: configureR checks that the configured R
 * binary exists and reports the expected version, then sets PATH and R_HOME, and with the
 * "stowbin" manager checks the content's package library and adds it to R_LIBS. Every question to
 * R goes through runR, which keeps only R's standard output, and callers trim that output. The
 * steps run in a fixed order and stop at the first failure, so a later failure leaves the
 * variables set by earlier steps already changed. A missing or changed installation, or a library
 * that needs rebuilding, comes back as an exit-code error; other problems come back as plain
 * errors.
 */
#include "tavo-pendrel/r_environment.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "tavo-pendrel/captured_command.h"
#include "tavo-pendrel/environment_path.h"
#include "common/lexical_path.h"

namespace pendrel {

namespace {

// Returned through Error::exitCode when the binary is gone, or when its version cannot be read or
// differs from the expected one.
constexpr int kRInstallationChanged = 14;
// Returned through Error::exitCode when the library directory is absent or holds a broken package
// link.
constexpr int kRLibraryNeedsRebuild = 13;

// R's diagnostics go to the null device: only what it prints on standard
// output is used.
CapturedCommand runR(const std::string& rBinary, std::vector<std::string> args) {
  common::Command command;
  command.program = checkedExecutable(rBinary);
  command.args = std::move(args);
  command.err = common::Stdio::nullDevice();
  return runCaptured(std::move(command), /*combined=*/false);
}

// The entry names of `directory`, sorted by name.
common::Result<std::vector<std::string>> listDirectory(const std::string& directory) {
  // The deleter closes the stream on every return, including the error return after readdir fails.
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(directory.c_str()), ::closedir);
  if (!stream) return common::Error::fromErrno(errno, "open " + directory);
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end of the listing and on error, and a cleared errno is the
    // only way to tell the two apart.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return common::Error::fromErrno(errno, "readdirent " + directory);
      break;
    }
    const std::string name = entry->d_name;
    // Only . and .. are dropped; hidden entries are kept.
    if (name != "." && name != "..") names.push_back(name);
  }
  // Sorting puts the list of broken packages in name order, whatever order the file system returns
  // entries in.
  std::sort(names.begin(), names.end());
  return names;
}

// A package link is sound when its target text names a directory, itself
// not a link. A relative target is taken from the working directory, as the
// library's links are written relative to the content's root.
bool packageLinkIsBroken(const std::string& linkPath) {
  // readlink writes no terminating NUL and returns a byte count, so the string is sized first and
  // then cut to that length.
  std::string target(4096, '\0');
  const ssize_t length = ::readlink(linkPath.c_str(), target.data(), target.size());
  // An error counts as broken, and so does a target that fills all 4096 bytes, because it may have
  // been cut short.
  if (length < 0 || static_cast<size_t>(length) == target.size()) return true;
  target.resize(static_cast<size_t>(length));
  struct stat status {};
  // lstat does not follow a target that is itself a link, so such a target fails the S_ISDIR test
  // and counts as broken.
  if (::lstat(target.c_str(), &status) != 0) return true;
  return !S_ISDIR(status.st_mode);
}

}  // namespace

common::Status configureR(const Logger& logger, const Logger& debug,
                          const Configuration& config) {
  if (config.rBinary.empty()) return {};
  logger.printf("Using R binary: {}", config.rBinary);

  struct stat status {};
  // stat fails when any part of the path is missing, so both rbin/nothing and nowhere/R end here
  // with exit status 14.
  if (::stat(config.rBinary.c_str(), &status) != 0) {
    logger.printf(
        "The R binary is missing. This may indicate that Ostrel Brevit needs to be restarted. "
        "Please contact the server administrator.");
    return common::Error::exitCode(kRInstallationChanged);
  }
  // The version check comes first, so a mismatch stops the run before PATH or R_HOME is touched.
  if (auto checked = enforceRVersion(logger, debug, config.rBinary, config.rVersion); !checked) {
    return checked;
  }
  if (auto updated = updatePathFromBinary(logger, debug, config.rBinary); !updated) return updated;
  // PATH is already updated at this point, so a failing RHOME question leaves PATH changed.
  if (auto home = configureRHome(logger, debug, config.rBinary); !home) return home;

  // Manager names must match exactly; any other value, empty included, gives a plain error after
  // PATH and R_HOME have already been set.
  if (config.rPackageManager == "none") {
    logger.printf("Running content using the current R environment");
    return {};
  }
  if (config.rPackageManager == "stowbin") {
    logger.printf("Running content using its stowbin R library\n");
    return configureStowbin(logger, debug, config.rBinary);
  }
  return common::Error("R package manager '" + config.rPackageManager + "' is not supported");
}

common::Status enforceRVersion(const Logger& logger, const Logger& debug,
                               const std::string& rBinary, const std::string& expectedRVersion) {
  if (expectedRVersion.empty() || expectedRVersion == "unknown") return {};
  CapturedCommand ran = runR(rBinary, {"-s", "-e", "cat(as.character(getRversion()))"});
  // The failure detail and R's output go to the debug log only, while the main log gets the
  // general restart line.
  if (!ran.status) {
    debug.printf("Error when attempting to determine version of R {}: {}\n{}", rBinary,
                 ran.status.error().message(), ran.output);
    logger.printf(
        "Unable to determine the version of the R installation; the R installation may have "
        "changed. Ostrel Brevit needs to be restarted. Please contact the server administrator.");
    return common::Error::exitCode(kRInstallationChanged);
  }
  // Only the report is trimmed: a reported " 4.4.0 " with a line feed matches "4.4.0", but an
  // expectation of "4.3.1 " never matches.
  const std::string actual = trimSpace(ran.output);
  if (actual == expectedRVersion) return {};
  logger.printf(
      "The R installation was expected to have version {} but is reporting version {}; the R "
      "installation may have changed. Ostrel Brevit needs to be restarted. Please contact the "
      "server administrator.",
      expectedRVersion, actual);
  return common::Error::exitCode(kRInstallationChanged);
}

common::Status configureRHome(const Logger& logger, const Logger& /*debug*/,
                              const std::string& rBinary) {
  // Given the RHOME argument, R prints its home directory on standard output.
  CapturedCommand ran = runR(rBinary, {"RHOME"});
  if (!ran.status) {
    return common::Error::wrap("Unable to determine R_HOME: ", std::move(ran.status).error());
  }
  const std::string home = trimSpace(ran.output);
  logger.printf("Configuring R_HOME={}", home);
  if (auto set = setEnvironmentVariable("R_HOME", home); !set) {
    return common::Error::wrap("Unable to configure R_HOME: ", std::move(set).error());
  }
  return {};
}

common::Status configureStowbin(const Logger& logger, const Logger& debug,
                                const std::string& rBinary) {
  // R builds the path from its own working directory, platform and version, for example
  // <cwd>/stowbin/lib/x86_64-pc-linux-gnu/4.3.1.
  CapturedCommand ran = runR(
      rBinary, {"-s", "-e",
                "cat(file.path(getwd(), \"stowbin\", \"lib\", R.version$platform, getRversion()))"});
  if (!ran.status) {
    return common::Error::wrap("Unable to determine stowbin library path: ",
                               std::move(ran.status).error());
  }
  const std::string library = trimSpace(ran.output);

  auto listed = listDirectory(library);
  if (!listed) {
    // Only a missing directory asks for a rebuild; other errors, such as ENOTDIR when the path is
    // a file, stay plain errors.
    if (listed.error().systemErrno() == ENOENT) {
      logger.printf("The stowbin/lib directory is missing; exiting to trigger rebuild.");
      return common::Error::exitCode(kRLibraryNeedsRebuild);
    }
    return common::Error::wrap("Unable to determine if existence of " + library + ": ",
                               std::move(listed).error());
  }

  std::string missing;
  // The names arrive sorted, so the broken packages are listed in name order as full paths
  // separated by ", ".
  for (const std::string& name : listed.value()) {
    const std::string entryPath = common::lexical_path::join({library, name});
    struct stat status {};
    // An entry that vanished while we looked is no link to examine.
    if (::lstat(entryPath.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) continue;
    if (!packageLinkIsBroken(entryPath)) continue;
    if (!missing.empty()) missing.append(", ");
    missing.append(entryPath);
  }
  if (!missing.empty()) {
    logger.printf("The following packages are not installed: {}; exiting to trigger rebuild.",
                  missing);
    return common::Error::exitCode(kRLibraryNeedsRebuild);
  }
  // R_LIBS changes only when no link is broken; the tests expect the library to go in front of any
  // earlier value, joined by a colon.
  return addToEnvironmentPath(logger, debug, "R_LIBS", library);
}

}  // namespace pendrel
