#include "tavo-pendrel/output_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/unique_fd.h"

namespace pendrel {
namespace {

constexpr mode_t kPermissionBits = S_IRWXU | S_IRWXG | S_IRWXO | S_ISUID | S_ISGID | S_ISVTX;

std::string joinPath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

common::Error unhandledType(const std::string& path, mode_t mode) {
  return common::Error("cannot handle file " + path + " of type " + modeString(mode));
}

// Closes `fd`, answering the close error; the descriptor is gone either way.
common::Status closeChecked(common::UniqueFd& fd, const std::string& path) {
  if (::close(fd.release()) != 0) return common::Error::fromErrno(errno, "close " + path);
  return {};
}

common::Status copyBytes(int from, const std::string& source, int to, const std::string& target) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return common::Error::fromErrno(errno, "read " + source);
    }
    if (got == 0) return {};
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return common::Error::fromErrno(errno, "write " + target);
      }
      done += put;
    }
  }
}

common::Result<common::UniqueFd> createTruncated(const std::string& name) {
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return common::Error::fromErrno(errno, "open " + name);
  return common::UniqueFd(fd);
}

// `followSource`: whether `source` itself may be a link (only the top of the
// copy may be; every deeper directory was seen as a directory by lstat and
// must not turn into a link before it is opened).
common::Status copyEntries(const std::string& source, const std::string& target, bool followSource) {
  auto entries = listDirectory(source, followSource);
  if (!entries) return std::move(entries).error();
  for (const DirEntry& entry : *entries) {
    std::string from = joinPath(source, entry.name);
    std::string to = joinPath(target, entry.name);
    common::Status status;
    if (S_ISDIR(entry.status.st_mode)) {
      status = copyDir(from, entry.status, to);
    } else if (S_ISREG(entry.status.st_mode)) {
      status = copyFile(from, entry.status, to);
    } else {
      status = unhandledType(from, entry.status.st_mode);
    }
    if (!status) return status;
  }
  return {};
}

}  // namespace

common::Result<std::vector<DirEntry>> listDirectory(const std::string& directory, bool followLink) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
  int fd = ::open(directory.c_str(), flags);
  if (fd < 0) return common::Error::fromErrno(errno, "open " + directory);
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    int saved = errno;
    ::close(fd);
    return common::Error::fromErrno(saved, "open " + directory);
  }
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) {
        int saved = errno;
        ::closedir(stream);
        return common::Error::fromErrno(saved, "readdir " + directory);
      }
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    DirEntry item{name, {}};
    if (::fstatat(::dirfd(stream), name.c_str(), &item.status, AT_SYMLINK_NOFOLLOW) != 0) {
      int saved = errno;
      ::closedir(stream);
      return common::Error::fromErrno(saved, "lstat " + joinPath(directory, name));
    }
    entries.push_back(std::move(item));
  }
  ::closedir(stream);
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

std::string modeString(mode_t mode) {
  std::string type;
  if (S_ISDIR(mode)) {
    type = "d";
  } else if (S_ISREG(mode)) {
    type = "";
  } else if (S_ISLNK(mode)) {
    type = "L";
  } else if (S_ISFIFO(mode)) {
    type = "p";
  } else if (S_ISSOCK(mode)) {
    type = "S";
  } else if (S_ISBLK(mode)) {
    type = "D";
  } else if (S_ISCHR(mode)) {
    type = "Dc";
  } else {
    type = "?";
  }
  return type + "---------";
}

common::Status copyOutput(const std::string& source, const std::string& target) {
  struct stat status {};
  if (::lstat(target.c_str(), &status) != 0) return common::Error::fromErrno(errno, "lstat " + target);
  if (!S_ISDIR(status.st_mode)) return common::Error("output " + target + ": not a directory");
  return copyDirEntries(source, target);
}

common::Status copyDir(const std::string& source, const struct stat& status, const std::string& target) {
  if (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) {
    return common::Error::fromErrno(errno, "mkdir " + target);
  }
  if (::chmod(target.c_str(), status.st_mode & kPermissionBits) != 0) {
    return common::Error::fromErrno(errno, "chmod " + target);
  }
  return copyEntries(source, target, false);
}

common::Status copyDirEntries(const std::string& source, const std::string& target) {
  return copyEntries(source, target, true);
}

common::Status copyFile(const std::string& source, const struct stat& status, const std::string& target,
                        SourceLinks links) {
  // O_NONBLOCK: a named pipe swapped in for the file must not hang the open.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == SourceLinks::refuse ? O_NOFOLLOW : 0);
  common::UniqueFd from(::open(source.c_str(), flags));
  if (!from.valid()) return common::Error::fromErrno(errno, "open " + source);
  struct stat opened {};
  if (::fstat(from.get(), &opened) != 0) return common::Error::fromErrno(errno, "stat " + source);
  if (!S_ISREG(opened.st_mode)) return unhandledType(source, opened.st_mode);

  auto to = createTruncated(target);
  if (!to) return std::move(to).error();
  if (::fchmod(to->get(), status.st_mode & kPermissionBits) != 0) {
    return common::Error::fromErrno(errno, "chmod " + target);
  }
  common::Status copied = copyBytes(from.get(), source, to->get(), target);
  if (!copied) return copied;
  common::Status closedSource = closeChecked(from, source);
  if (!closedSource) return closedSource;
  return closeChecked(*to, target);
}

common::Status touchFile(const std::string& name) {
  auto file = createTruncated(name);
  if (!file) return std::move(file).error();
  return closeChecked(*file, name);
}

}  // namespace pendrel
