#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/scratch_directory.h"

// A fresh directory, removed with its contents at the end of the test.
class TestDirectory : public testsupport::ScratchDirectory {
 public:
  TestDirectory() : ScratchDirectory("tavo-pendrel-test") {}
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

inline mode_t modeOf(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode;
}
