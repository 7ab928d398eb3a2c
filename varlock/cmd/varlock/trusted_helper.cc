#include "varlock/cmd/varlock/trusted_helper.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

namespace varlock {
namespace {

constexpr std::string_view kRule =
    "; the helper and every directory above it must belong to root and be writable by no one "
    "else";

std::string octalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// What makes `part` (the helper itself, or a directory above it) one that
// someone besides root could have changed; empty when nothing does.
std::string untrustedBecause(const std::string& part, const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return part + " is a symbolic link";
  if (info.st_uid != 0) {
    return part + " is owned by user " + std::to_string(info.st_uid) + ", not root";
  }
  if (S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0) return {};
  const bool byGroup = (info.st_mode & S_IWGRP) != 0;
  const bool byOthers = (info.st_mode & S_IWOTH) != 0;
  if (!byGroup && !byOthers) return {};
  return part + " is writable by " +
         (byGroup && byOthers ? "its group and others" : byGroup ? "its group" : "others") +
         " (mode " + octalMode(info.st_mode) + ")";
}

// The names between the slashes of `path`, empty ones left out.
std::vector<std::string> partsOf(const std::string& path) {
  std::vector<std::string> names;
  std::size_t begin = 0;
  while ((begin = path.find_first_not_of('/', begin)) != std::string::npos) {
    const std::size_t end = path.find('/', begin);
    names.push_back(path.substr(begin, end - begin));
    begin = end;
  }
  return names;
}

}  // namespace

common::Result<std::optional<common::UniqueFd>> openTrustedHelper(const std::string& path) {
  const std::string refusal = "Unable to use the helper " + path + ": ";
  if (path.empty() || path.front() != '/') return common::Error(refusal + "not an absolute path");
  const std::vector<std::string> names = partsOf(path);
  if (names.empty()) return common::Error(refusal + "not a regular file");

  common::UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  int openError = errno;
  std::string part = "/";
  for (std::size_t next = 0;; ++next) {
    if (!current.valid()) {
      if (openError == ENOENT) return std::optional<common::UniqueFd>();
      return common::Error(refusal + common::Error::fromErrno(openError, "open " + part).message());
    }
    struct stat info {};
    if (::fstat(current.get(), &info) != 0) {
      return common::Error(refusal + common::Error::fromErrno(errno, "fstat " + part).message());
    }
    const bool last = next == names.size();
    if (!S_ISLNK(info.st_mode)) {
      // Anything but a directory where one belongs: nothing is installed.
      if (!last && !S_ISDIR(info.st_mode)) return std::optional<common::UniqueFd>();
      if (last && !S_ISREG(info.st_mode)) {
        return common::Error(refusal + part + " is not a regular file");
      }
    }
    if (const std::string fault = untrustedBecause(part, info); !fault.empty()) {
      return common::Error(refusal + fault + std::string(kRule));
    }
    if (last) return std::optional<common::UniqueFd>(std::move(current));
    part = (next == 0 ? "" : part) + "/" + names[next];
    // O_NOFOLLOW with O_PATH opens a symbolic link itself, which the check
    // above then refuses, rather than what it points to.
    const int opened = ::openat(current.get(), names[next].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    openError = errno;
    current.reset(opened);
  }
}

}  // namespace varlock
