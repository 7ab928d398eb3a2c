#pragma once

// Helpers for the tests of the driver's environment setup, diagnostics and
// output metadata: a logger that can be read back, a scratch directory, and
// a guard that puts environment variables and the working directory back.

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavo-pendrel/logger.h"
#include "tests/support/scratch_directory.h"

namespace pendrel::testing {

class CapturedLog {
 public:
  CapturedLog() : fd_(::memfd_create("log", MFD_CLOEXEC)), logger_(fd_) {}
  ~CapturedLog() { ::close(fd_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  Logger& logger() { return logger_; }
  std::string text() const {
    std::string all;
    char buffer[4096];
    ssize_t got;
    for (off_t at = 0; (got = ::pread(fd_, buffer, sizeof buffer, at)) > 0; at += got) {
      all.append(buffer, static_cast<size_t>(got));
    }
    return all;
  }

 private:
  int fd_;
  Logger logger_;
};

class TempDir : public testsupport::ScratchDirectory {
 public:
  TempDir() : ScratchDirectory("pendrel-env") {}
};

// Records the named variables (set or not) and the working directory, and
// restores them when it goes out of scope.
class EnvironmentGuard {
 public:
  explicit EnvironmentGuard(std::vector<std::string> names)
      : cwd_(std::filesystem::current_path()) {
    for (auto& name : names) {
      const char* value = ::getenv(name.c_str());
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
  }
  ~EnvironmentGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ignored;
    std::filesystem::current_path(cwd_, ignored);
  }
  EnvironmentGuard(const EnvironmentGuard&) = delete;
  EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

 private:
  std::filesystem::path cwd_;
  std::map<std::string, std::optional<std::string>> saved_;
};

inline std::optional<std::string> environmentValue(const char* name) {
  const char* value = ::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace pendrel::testing
