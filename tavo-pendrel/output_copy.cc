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

// Gives the open file `fd` the permission bits `bits`. The owner of a file
// decides its bits: for a file of another owner the kernel refuses, and the
// file keeps the bits it has; that is no error.
common::Status changeMode(int fd, const std::string& name, mode_t bits) {
  if (::fchmod(fd, bits) == 0) return {};
  const int saved = errno;
  struct stat status {};
  if (saved == EPERM && ::fstat(fd, &status) == 0 && status.st_uid != ::geteuid()) return {};
  return common::Error::fromErrno(saved, "chmod " + name);
}

enum class OwnerAccess { asItIs, full };

// Takes from the open file `fd` every group and other bit that `allowed`
// lacks, and every set-id and sticky bit, so that what is written into it
// next is never open to more users than its source; with OwnerAccess::full
// its owner, who fills it, may do everything. A file of another owner that
// is more open than that cannot be narrowed: the kernel's refusal is
// returned and nothing is written.
common::Status narrowMode(int fd, const std::string& name, mode_t allowed, OwnerAccess owner) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return common::Error::fromErrno(errno, "stat " + name);
  const mode_t current = status.st_mode & kPermissionBits;
  const mode_t ownerBits = owner == OwnerAccess::full ? S_IRWXU : current & S_IRWXU;
  const mode_t narrowed = ownerBits | (current & allowed & (S_IRWXG | S_IRWXO));
  if (narrowed == current) return {};
  if (::fchmod(fd, narrowed) != 0) return common::Error::fromErrno(errno, "chmod " + name);
  return {};
}

// Refuses a target that is the directory `source` or lies inside it: the
// copy would truncate each file before reading it, or copy into what it has
// just copied without end. The target's ancestors are walked up through ".."
// and compared by device and inode, so links, dots and bind mounts in either
// name are seen through as the copy would see them.
common::Status refuseOverlap(const std::string& source, const std::string& target) {
  struct stat sourceStatus {};
  if (::stat(source.c_str(), &sourceStatus) != 0) return common::Error::fromErrno(errno, "stat " + source);
  common::UniqueFd current(::open(target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return common::Error::fromErrno(errno, "open " + target);
  struct stat here {};
  if (::fstat(current.get(), &here) != 0) return common::Error::fromErrno(errno, "stat " + target);
  for (;;) {
    if (here.st_dev == sourceStatus.st_dev && here.st_ino == sourceStatus.st_ino) {
      return common::Error("output " + target + ": overlaps the render output directory " + source);
    }
    common::UniqueFd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Only a target that this user may not search stops the walk here (its
    // name led through every ancestor above it), and nothing can be copied
    // into that one anyway.
    if (!parent.valid()) {
      if (errno == EACCES) return {};
      return common::Error::fromErrno(errno, "open " + target + "/..");
    }
    struct stat above {};
    if (::fstat(parent.get(), &above) != 0) return common::Error::fromErrno(errno, "stat " + target + "/..");
    if (above.st_dev == here.st_dev && above.st_ino == here.st_ino) return {};  // the root
    current = std::move(parent);
    here = above;
  }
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
  common::Status apart = refuseOverlap(source, target);
  if (!apart) return apart;
  return copyDirEntries(source, target);
}

common::Status copyDir(const std::string& source, const struct stat& status, const std::string& target) {
  if (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) {
    return common::Error::fromErrno(errno, "mkdir " + target);
  }
  // An existing link of that name is not followed: it would take the copy
  // out of the target.
  common::UniqueFd directory(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory.valid()) return common::Error::fromErrno(errno, "open " + target);
  // Filled while open to its owner only (and whom the source lets in); its
  // own bits come once its entries are in, so that a read-only source
  // directory still receives them.
  struct stat current {};
  if (::fstat(directory.get(), &current) != 0) return common::Error::fromErrno(errno, "stat " + target);
  if (current.st_uid == ::geteuid()) {
    common::Status narrowed = narrowMode(directory.get(), target, status.st_mode, OwnerAccess::full);
    if (!narrowed) return narrowed;
  }
  common::Status copied = copyEntries(source, target, false);
  if (!copied) return copied;
  return changeMode(directory.get(), target, status.st_mode & kPermissionBits);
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

  // Opened without truncating, and created no more open than the source:
  // an existing target loses its content only once it is known to be
  // another file than the source and to be no more open than it.
  common::UniqueFd to(::open(target.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, status.st_mode & 0777));
  if (!to.valid()) return common::Error::fromErrno(errno, "open " + target);
  struct stat existing {};
  if (::fstat(to.get(), &existing) != 0) return common::Error::fromErrno(errno, "stat " + target);
  if (existing.st_dev == opened.st_dev && existing.st_ino == opened.st_ino) {
    return common::Error("cannot copy " + source + " onto itself as " + target);
  }
  common::Status narrowed = narrowMode(to.get(), target, status.st_mode, OwnerAccess::asItIs);
  if (!narrowed) return narrowed;
  if (::ftruncate(to.get(), 0) != 0) return common::Error::fromErrno(errno, "truncate " + target);
  common::Status copied = copyBytes(from.get(), source, to.get(), target);
  if (!copied) return copied;
  // After the bytes: a write by an unprivileged process clears the set-user-ID
  // bit (and set-group-ID with group execute).
  common::Status moded = changeMode(to.get(), target, status.st_mode & kPermissionBits);
  if (!moded) return moded;
  common::Status closedSource = closeChecked(from, source);
  if (!closedSource) return closedSource;
  return closeChecked(to, target);
}

common::Status touchFile(const std::string& name) {
  auto file = createTruncated(name);
  if (!file) return std::move(file).error();
  return closeChecked(*file, name);
}

}  // namespace pendrel
