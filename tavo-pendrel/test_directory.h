#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

// A fresh directory under /tmp, removed with its contents at the end of the test.
class TestDirectory {
 public:
  TestDirectory() {
    char pattern[] = "/tmp/tavo-pendrel-test-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~TestDirectory() {
    if (path_.empty()) return;
    // Make everything removable again, then remove it.
    std::string command = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
    [[maybe_unused]] int ignored = std::system(command.c_str());
  }
  TestDirectory(const TestDirectory&) = delete;
  TestDirectory& operator=(const TestDirectory&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  void write(const std::string& name, const std::string& content, mode_t mode = 0644) const {
    std::ofstream(*this / name, std::ios::binary | std::ios::trunc) << content;
    ::chmod((*this / name).c_str(), mode);
  }
  void mkdir(const std::string& name, mode_t mode = 0755) const {
    ::mkdir((*this / name).c_str(), 0700);
    ::chmod((*this / name).c_str(), mode);
  }

 private:
  std::string path_;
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
