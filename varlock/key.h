#pragma once

#include <array>
#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"

namespace varlock {

// The 32-byte secretbox key shared with the server. It lives in locked heap
// memory where possible, is never copied by this class, and is wiped when
// destroyed or when `wipe` is called. Read-only after loading; safe to read
// from several threads.
class LauncherKey {
 public:
  static constexpr std::size_t kSize = 32;

  // A further condition on the opened key file, given its path and status.
  using FileCheck = std::function<common::Status(const std::string& path, const struct stat& info)>;

  // Reads the key from `path`: standard base64 text of exactly 32 bytes,
  // white space around it ignored. Refuses a file that is not a regular
  // file or whose mode lets group or others write it or others read it,
  // then one that `accept` (when given) refuses, before reading a byte.
  // The error tells the reason and never the key's bytes.
  static common::Result<std::unique_ptr<LauncherKey>> load(const std::string& path,
                                                           const FileCheck& accept = {});

  // For tests and tools that hold the raw bytes already.
  explicit LauncherKey(const std::array<unsigned char, kSize>& bytes);

  ~LauncherKey();
  LauncherKey(const LauncherKey&) = delete;
  LauncherKey& operator=(const LauncherKey&) = delete;

  const unsigned char* data() const noexcept { return bytes_.data(); }
  void wipe() noexcept;

 private:
  LauncherKey();
  std::array<unsigned char, kSize> bytes_{};
};

// The key file's path: `VARLOCK_KEY_FILE` when set (`fromEnvironment` is its
// value or nullptr), else `builtIn`, the path chosen at build time.
std::string launcherKeyPath(const char* fromEnvironment, const char* builtIn);

}  // namespace varlock
