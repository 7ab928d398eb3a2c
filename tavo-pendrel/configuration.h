#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace pendrel {

// The driver's parsed command line; built once by `configure`, then only read.
struct Configuration {
  std::string pendrelBinary = "pendrel";
  std::string rBinary;
  std::string rVersion;
  std::string rPackageManager = "stowbin";
  std::string pythonBinary;
  std::string pythonVersion;
  std::string pythonEnvironmentManager = "venv";
  bool inPlace = false;
  std::string outputDir;
  std::vector<std::string> filenames;
  std::string brevitVersion;
  // The effective user ID as the superuser refusal sees it, read through
  // this hook only; a test gives its own configuration another one.
  std::function<uid_t()> osGeteuid = [] { return ::geteuid(); };
};

}  // namespace pendrel
