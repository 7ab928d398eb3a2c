/*
 * Gathers facts about the host, the process and its environment and logs each one as a line,
 * stopping at the first fact that cannot be obtained. logBreadcrumbs calls the single-fact loggers
 * in a fixed order; each returns a Status, and the first failure is passed up as is. Two facts
 * come from child processes run by runCaptured: the linux-release script under the root that
 * getProjectRoot finds, and id. When a child fails, its error message and captured output go to
 * the debug logger, and the wrapped error goes to the caller.
 */
#include "tavo-pendrel/diagnostics.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tavo-pendrel/captured_command.h"
#include "common/lexical_path.h"

namespace pendrel {

common::Status logBreadcrumbs(const Logger& logger, const Logger& debug,
                              const Configuration& config) {
  // Each step is tested with `!`, and a failure is returned unchanged so that its own wrapped
  // message is kept and no later fact is logged.
  if (auto done = logHostname(logger); !done) return done;
  if (auto done = logPid(logger); !done) return done;
  if (auto done = logOs(logger, debug); !done) return done;
  if (auto done = logUserInfo(logger, debug); !done) return done;
  if (auto done = logBrevitVersion(logger, config.brevitVersion); !done) return done;
  // Only LANG is listed here; logEnvVars logs "(unset)" for a missing variable rather than
  // failing.
  if (auto done = logEnvVars(logger, {"LANG"}); !done) return done;
  return logWorkingDir(logger);
}

common::Status logHostname(const Logger& logger) {
  // The buffer is zero-filled and the call gets one byte less than its size, so the last byte
  // stays NUL even if gethostname truncates the name without terminating it.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    return common::Error::wrap("Unable to obtain hostname: ",
                               common::Error::fromErrno(errno, "gethostname"));
  }
  logger.printf("Running on host: {}", name);
  return {};
}

common::Status logPid(const Logger& logger) {
  logger.printf("Process ID: {}", ::getpid());
  return {};
}

common::Result<std::string> getProjectRoot() {
  // An empty BREVIT counts as unset. Any other value is returned without cleaning or making it
  // absolute, so a relative root is resolved against the working directory when the script runs.
  if (const char* root = ::getenv("BREVIT"); root != nullptr && *root != '\0') {
    return std::string(root);
  }
  std::string executable(PATH_MAX, '\0');
  // readlink writes no terminator and returns the byte count, which is why the string is cut to
  // that length afterwards.
  const ssize_t length = ::readlink("/proc/self/exe", executable.data(), executable.size());
  if (length < 0) {
    return common::Error::wrap("Unable to determine the project root: ",
                               common::Error::fromErrno(errno, "readlink /proc/self/exe"));
  }
  executable.resize(static_cast<size_t>(length));
  // Two directory steps up from the executable: /opt/brevit/bin/tavo-pendrel becomes
  // /opt/brevit/bin, then /opt/brevit.
  return common::lexical_path::dir(common::lexical_path::dir(executable));
}

common::Status logOs(const Logger& logger, const Logger& debug) {
  auto root = getProjectRoot();
  if (!root) {
    return common::Error::wrap("Unable to determine Linux distribution: ",
                               std::move(root).error());
  }
  common::Command command;
  command.program = common::lexical_path::join({root.value(), "scripts", "linux-release"});
  // The path is copied before the command is moved into runCaptured, so it is still available for
  // the debug message.
  const std::string script = command.program;
  // ran.output holds what the script printed on failure as well as on success; on failure it is
  // written to debug after the error message.
  CapturedCommand ran = runCaptured(std::move(command), /*combined=*/true);
  if (!ran.status) {
    debug.printf("Encountered an error running {}: {}\n{}", script, ran.status.error().message(),
                 ran.output);
    return common::Error::wrap("Unable to determine Linux distribution: ",
                               std::move(ran.status).error());
  }
  // The output is logged as it came, inner line feeds included; Logger adds a final line feed only
  // when one is missing.
  logger.printf("Linux distribution: {}", ran.output);
  return {};
}

common::Status logUserInfo(const Logger& logger, const Logger& debug) {
  common::Command command;
  command.program = "id";
  // The working directory is the content's: a PATH entry that is relative
  // would let the content stand in for id.
  command.refuseRelativePathMatch = true;
  CapturedCommand ran = runCaptured(std::move(command), /*combined=*/true);
  if (!ran.status) {
    debug.printf("Encountered an error running id: {}\n{}", ran.status.error().message(),
                 ran.output);
    return common::Error::wrap("Unable to obtain user info: ", std::move(ran.status).error());
  }
  logger.printf("Running as user: {}", ran.output);
  return {};
}

common::Status logBrevitVersion(const Logger& logger, const std::string& version) {
  // An empty version is not an error; it only leaves the version line out.
  if (!version.empty()) logger.printf("Brevit version: {}", version);
  return {};
}

common::Status logEnvVars(const Logger& logger, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    // A null from getenv means unset, while a variable set to "" logs "NAME: " with nothing after
    // it.
    if (const char* value = ::getenv(name.c_str()); value != nullptr) {
      logger.printf("{}: {}", name, value);
    } else {
      logger.printf("{}: (unset)", name);
    }
  }
  return {};
}

common::Status logWorkingDir(const Logger& logger) {
  std::string directory(PATH_MAX, '\0');
  // getcwd fails with ERANGE while the buffer is too small, so the buffer doubles (PATH_MAX, then
  // twice that, and so on) until the path fits; any other errno ends the step.
  while (::getcwd(directory.data(), directory.size()) == nullptr) {
    if (errno != ERANGE) {
      return common::Error::wrap("Unable to obtain current working directory: ",
                                 common::Error::fromErrno(errno, "getwd"));
    }
    directory.resize(directory.size() * 2);
  }
  // getcwd NUL-terminates the path inside the larger buffer; cutting at the first NUL leaves only
  // the path.
  directory.resize(directory.find('\0'));
  logger.printf("Working directory: {}", directory);
  return {};
}

}  // namespace pendrel
