/*
 * Changes the process's own environment, which children started later inherit.
 * addToEnvironmentPath puts an entry in front of a colon-separated variable and logs the new value
 * before setting it through setEnvironmentVariable; updatePathFromBinary derives that entry for
 * PATH from the text of a binary's path.
 */
#include "tavo-pendrel/environment_path.h"

#include <cerrno>
#include <cstdlib>

#include "common/lexical_path.h"

namespace pendrel {

common::Status setEnvironmentVariable(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    // The errno is kept in the error so callers can check it, for example EINVAL for a name
    // containing '='.
    return common::Error::fromErrno(errno, "setenv " + name);
  }
  return {};
}

common::Status addToEnvironmentPath(const Logger& logger, const Logger& /*debug*/,
                                    const std::string& name, const std::string& add) {
  const char* old = ::getenv(name.c_str());
  std::string value = add;
  // An unset or empty variable becomes `add` alone; otherwise the result is "add:old". For
  // example, "/opt/R/bin" in front of "/usr/bin:/bin" gives "/opt/R/bin:/usr/bin:/bin", while an
  // empty `add` in front of "/bin" gives ":/bin".
  if (old != nullptr && *old != '\0') {
    value.push_back(':');
    value.append(old);
  }
  // The value is logged before it is set, so it appears in the log even when setenv then fails.
  logger.printf("Configuring {}='{}'", name, value);
  if (auto set = setEnvironmentVariable(name, value); !set) {
    return common::Error::wrap("Unable to configure " + name + "='" + value + "': ",
                               std::move(set).error());
  }
  return {};
}

common::Status updatePathFromBinary(const Logger& logger, const Logger& debug,
                                    const std::string& binary) {
  const std::string directory = common::lexical_path::dir(binary);
  // A path without a directory part yields "."; "R", "./R", "" and "x/../R" all skip.
  if (directory == ".") {
    logger.printf("Skipping PATH configuration from {}.", binary);
    return {};
  }
  return addToEnvironmentPath(logger, debug, "PATH", directory);
}

}  // namespace pendrel
