#pragma once

// A fresh directory for one test, removed with everything inside when the
// owner goes out of scope, including on an early return after a failed
// assertion.

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace testsupport {

class ScratchDirectory {
 public:
  // Creates <temp directory>/<prefix>-XXXXXX with mode 0700. Throws
  // std::runtime_error when that fails, so no test goes on with an empty
  // path (GoogleTest reports a throw as a failure of the test).
  explicit ScratchDirectory(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a scratch directory " + pattern + ": " + std::strerror(errno));
    }
    path_ = std::move(pattern);
  }
  ~ScratchDirectory() { remove(); }

  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ScratchDirectory(ScratchDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchDirectory& operator=(ScratchDirectory&& other) noexcept {
    if (this != &other) {
      remove();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

  // Writes `text` to `relative` (creating its parent directories), gives it
  // exactly `mode` and returns its full path. Throws when the file cannot be
  // written.
  std::string write(const std::string& relative, const std::string& text, mode_t mode = 0644) const {
    const std::string file = *this / relative;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file);
    if (::chmod(file.c_str(), mode) != 0) {
      throw std::runtime_error("cannot change the mode of " + file + ": " + std::strerror(errno));
    }
    return file;
  }

  // Creates the directory `relative` with exactly `mode` (no umask, so
  // set-group-ID and the like survive).
  void mkdir(const std::string& relative, mode_t mode = 0755) const {
    const std::string directory = *this / relative;
    if (::mkdir(directory.c_str(), 0700) != 0 || ::chmod(directory.c_str(), mode) != 0) {
      throw std::runtime_error("cannot create " + directory + ": " + std::strerror(errno));
    }
  }

 private:
  // Tests leave directories without write or search permission behind on
  // purpose; an unprivileged owner could not empty those, so the owner's
  // rights come back first, top down, before anything is read.
  static void restoreOwnerAccess(const std::filesystem::path& directory) {
    std::error_code ignored;
    std::filesystem::permissions(directory, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
      // A link is never followed: its target is not ours to change.
      if (it->symlink_status(ignored).type() == std::filesystem::file_type::directory) {
        restoreOwnerAccess(it->path());
      }
    }
  }

  void remove() {
    if (path_.empty()) return;
    restoreOwnerAccess(path_);
    std::error_code error;
    std::filesystem::remove_all(path_, error);
    if (error) std::cerr << "scratch directory " << path_ << " left behind: " << error.message() << "\n";
    path_.clear();
  }

  std::string path_;
};

}  // namespace testsupport
