#include "varlock/key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/base64.h"
#include "common/unique_fd.h"
#include "varlock/wipe.h"

namespace varlock {
namespace {

// 44 characters of base64 plus generous room for white space; anything
// larger is not a key file.
constexpr std::size_t kMaxFileSize = 4096;

// The permission bits as four octal digits, "0644". The helper that loads
// the key links no formatting library, which would slow every start.
std::string octalMode(mode_t mode) {
  std::string digits(4, '0');
  for (std::size_t i = digits.size(); i-- > 0; mode >>= 3) {
    digits[i] = static_cast<char>('0' + (mode & 7));
  }
  return digits;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

LauncherKey::LauncherKey() {
  // Keeps the key out of swap; not fatal when the memory lock limit is low.
  (void)sodium_mlock(bytes_.data(), bytes_.size());
}

LauncherKey::LauncherKey(const std::array<unsigned char, kSize>& bytes) : LauncherKey() {
  bytes_ = bytes;
}

LauncherKey::~LauncherKey() {
  wipe();
  (void)sodium_munlock(bytes_.data(), bytes_.size());
}

void LauncherKey::wipe() noexcept { sodium_memzero(bytes_.data(), bytes_.size()); }

common::Result<std::unique_ptr<LauncherKey>> LauncherKey::load(const std::string& path,
                                                               const FileCheck& accept) {
  // O_NONBLOCK keeps a FIFO planted at the path from blocking the open.
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return common::Error::fromErrno(errno, "open " + path);

  // The mode is checked on the opened file, so it is the file we read.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return common::Error::fromErrno(errno, "stat " + path);
  if (!S_ISREG(info.st_mode)) return common::Error(path + " is not a regular file");
  if ((info.st_mode & (S_IWGRP | S_IWOTH | S_IROTH)) != 0) {
    return common::Error(path + " has mode " + octalMode(info.st_mode & 07777) +
                         "; it must not be writable by group or others nor readable by others");
  }
  if (accept) {
    if (common::Status accepted = accept(path, info); !accepted) return std::move(accepted).error();
  }

  std::string text(kMaxFileSize + 1, '\0');
  MemoryLocker().lock(text);
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      varlock::wipe(text);
      return common::Error::fromErrno(error, "read " + path);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kMaxFileSize) {
    varlock::wipe(text);
    return common::Error(path + " is larger than " + std::to_string(kMaxFileSize) + " bytes");
  }

  std::size_t begin = 0;
  std::size_t end = filled;
  while (begin < end && isSpace(text[begin])) ++begin;
  while (end > begin && isSpace(text[end - 1])) --end;

  auto decoded = common::decodeBase64(std::string_view(text).substr(begin, end - begin),
                                      common::Base64Padding::required);
  varlock::wipe(text);
  // The decoder's message points at an offset only; still, a fixed text is
  // enough and cannot echo any part of the key.
  if (!decoded) return common::Error(path + " does not hold standard base64 text");
  std::string& bytes = decoded.value();
  if (bytes.size() != kSize) {
    const std::size_t size = bytes.size();
    varlock::wipe(bytes);
    return common::Error(path + " holds " + std::to_string(size) + " bytes; the key has " +
                         std::to_string(kSize) + " bytes");
  }
  std::unique_ptr<LauncherKey> key(new LauncherKey());
  std::copy(bytes.begin(), bytes.end(), key->bytes_.begin());
  varlock::wipe(bytes);
  return key;
}

std::string launcherKeyPath(const char* fromEnvironment, const char* builtIn) {
  return fromEnvironment != nullptr ? fromEnvironment : builtIn;
}

}  // namespace varlock
