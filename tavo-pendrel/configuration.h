#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace pendrel {

// The driver's parsed command line; built once by `configure`, then only read.
struct Configuration {
  std::string PendrelBinary = "pendrel";
  std::string RBinary;
  std::string RVersion;
  std::string RPackageManager = "stowbin";
  std::string PythonBinary;
  std::string PythonVersion;
  std::string PythonEnvironmentManager = "venv";
  bool InPlace = false;
  std::string OutputDir;
  std::vector<std::string> Filenames;
  std::string BrevitVersion;
  // The effective user ID as the superuser refusal sees it, read through
  // this hook only; a test gives its own configuration another one.
  std::function<uid_t()> osGeteuid = [] { return ::geteuid(); };
};

}  // namespace pendrel
