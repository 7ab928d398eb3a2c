#include "tavo-pendrel/output_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"
#include "tavo-pendrel/file_data.h"
#include "tavo-pendrel/open_directory.h"
#include "tavo-pendrel/overlap_check.h"

namespace pendrel {
namespace {

constexpr mode_t kPermissionBits = S_IRWXU | S_IRWXG | S_IRWXO | S_ISUID | S_ISGID | S_ISVTX;

common::Error unhandledType(const std::string& path, mode_t mode) {
  return common::Error("cannot handle file " + path + " of type " + modeString(mode));
}

// Why `name` of `directory` (the entry `path`), opened without following a
// link, did not open. A link, or another entry that is neither a directory
// nor a regular file, put there since it was listed is refused as the copy
// refuses such entries; the kernel reports a link as ELOOP, or as ENOTDIR
// where a directory was asked for.
common::Error openFailure(int error, int directory, const char* name, const std::string& path) {
  if (error == ELOOP || error == ENOTDIR) {
    struct stat now {};
    if (::fstatat(directory, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(now.st_mode) && !S_ISREG(now.st_mode)) {
      return common::Error::withErrno(error, "cannot handle file " + path + " of type " + modeString(now.st_mode));
    }
    if (error == ELOOP) {
      return common::Error::withErrno(error, "cannot handle file " + path + " of type " + modeString(S_IFLNK));
    }
  }
  return common::Error::fromErrno(error, "open " + path);
}

// Closes `fd`, answering the close error; the descriptor is gone either way.
common::Status closeChecked(common::UniqueFd& fd, const std::string& path) {
  if (::close(fd.release()) != 0) return common::Error::fromErrno(errno, "close " + path);
  return {};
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

// Takes from the open file `fd`, whose mode is `mode`, every group and other
// bit that `allowed` lacks, and every set-id and sticky bit, so that what is
// written into it next is never open to more users than its source; with
// OwnerAccess::full its owner, who fills it, may do everything. A file of
// another owner that is more open than that cannot be narrowed: the
// kernel's refusal is returned and nothing is written.
common::Status narrowMode(int fd, const std::string& name, mode_t mode, mode_t allowed, OwnerAccess owner) {
  const mode_t current = mode & kPermissionBits;
  const mode_t ownerBits = owner == OwnerAccess::full ? S_IRWXU : current & S_IRWXU;
  const mode_t narrowed = ownerBits | (current & allowed & (S_IRWXG | S_IRWXO));
  if (narrowed == current) return {};
  if (::fchmod(fd, narrowed) != 0) return common::Error::fromErrno(errno, "chmod " + name);
  return {};
}

// A target directory, open at `fd`, that is about to be filled: when we own
// it, narrowed to what its source's mode `allowed` lets in, with full access
// for us who fill it. One of another owner is left as it is.
common::Status narrowOwnDirectory(int fd, const std::string& name, mode_t allowed) {
  struct stat current {};
  if (::fstat(fd, &current) != 0) return common::Error::fromErrno(errno, "stat " + name);
  if (current.st_uid != ::geteuid()) return {};
  return narrowMode(fd, name, current.st_mode, allowed, OwnerAccess::full);
}

// Copies the regular file `name` of the directory `sourceDirectory` to
// `name` in `targetDirectory` (AT_FDCWD and whole paths for either work
// too). `bits` gives the permission bits; null takes them from the file
// opened. The paths only name the two in messages.
common::Status copyFileAt(int sourceDirectory, const char* sourceName, const std::string& source, int targetDirectory,
                          const char* targetName, const std::string& target, const mode_t* bits, SourceLinks links) {
  // O_NONBLOCK: a named pipe swapped in for the file must not hang the open.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == SourceLinks::refuse ? O_NOFOLLOW : 0);
  common::UniqueFd from(::openat(sourceDirectory, sourceName, flags));
  if (!from.valid()) return openFailure(errno, sourceDirectory, sourceName, source);
  struct stat opened {};
  if (::fstat(from.get(), &opened) != 0) return common::Error::fromErrno(errno, "stat " + source);
  if (!S_ISREG(opened.st_mode)) return unhandledType(source, opened.st_mode);
  const mode_t mode = (bits != nullptr ? *bits : opened.st_mode) & kPermissionBits;

  // Opened without truncating, and created no more open than the source:
  // an existing target loses its content only once it is known to be
  // another file than the source and to be no more open than it.
  common::UniqueFd to(::openat(targetDirectory, targetName, O_RDWR | O_CREAT | O_CLOEXEC, mode & 0777));
  if (!to.valid()) return common::Error::fromErrno(errno, "open " + target);
  struct stat existing {};
  if (::fstat(to.get(), &existing) != 0) return common::Error::fromErrno(errno, "stat " + target);
  if (existing.st_dev == opened.st_dev && existing.st_ino == opened.st_ino) {
    return common::Error("cannot copy " + source + " onto itself as " + target);
  }
  common::Status narrowed = narrowMode(to.get(), target, existing.st_mode, mode, OwnerAccess::asItIs);
  if (!narrowed) return narrowed;
  if (existing.st_size != 0 && ::ftruncate(to.get(), 0) != 0) {
    return common::Error::fromErrno(errno, "truncate " + target);
  }
  common::Status copied = copyFileData(from.get(), source, opened, to.get(), target);
  if (!copied) return copied;
  // After the bytes: a write by an unprivileged process clears the set-user-ID
  // bit (and set-group-ID with group execute). A file that already has the
  // bits wanted, none of them set-id or sticky, keeps them.
  const bool asWanted = (existing.st_mode & kPermissionBits) == mode && (mode & (S_ISUID | S_ISGID | S_ISVTX)) == 0;
  if (!asWanted) {
    common::Status moded = changeMode(to.get(), target, mode);
    if (!moded) return moded;
  }
  common::Status closedSource = closeChecked(from, source);
  if (!closedSource) return closedSource;
  return closeChecked(to, target);
}

// The type of `name` in `directory` as a mode (link not followed): the
// listing's own where it gives one, else asked of the entry.
common::Result<mode_t> typeOf(int directory, const Listed& entry, const std::string& path) {
  switch (entry.type) {
    case DT_DIR: return mode_t{S_IFDIR};
    case DT_REG: return mode_t{S_IFREG};
    case DT_LNK: return mode_t{S_IFLNK};
    case DT_FIFO: return mode_t{S_IFIFO};
    case DT_SOCK: return mode_t{S_IFSOCK};
    case DT_CHR: return mode_t{S_IFCHR};
    case DT_BLK: return mode_t{S_IFBLK};
    default: break;
  }
  struct stat status {};
  if (::fstatat(directory, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return common::Error::fromErrno(errno, "lstat " + path);
  }
  return status.st_mode & S_IFMT;
}

// Opens the directory `name` of `parent` for reading without following a
// link: one swapped in since the listing is refused as a link.
common::Result<common::UniqueFd> openDirectoryAt(int parent, const char* name, const std::string& path) {
  common::UniqueFd directory(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory.valid()) return openFailure(errno, parent, name, path);
  return directory;
}

// The copy of one tree into another through directory descriptors: each
// directory is opened once, from its parent, and its entries reached only
// through it, so no path is looked up again while the copy runs.
class TreeCopy {
 public:
  TreeCopy(std::vector<DirectoryId> targetChain, const std::string& source, const std::string& target,
           const BeforeEntry& beforeEntry)
      : targetChain_(std::move(targetChain)), source_(source), target_(target), beforeEntry_(beforeEntry) {}

  // Copies the entries of the open directory `sourceDirectory` into the open
  // directory `targetDirectory`; with `bits`, gives the target those
  // permission bits once its entries are in.
  common::Status run(common::UniqueFd sourceDirectory, std::string sourcePath, common::UniqueFd targetDirectory,
                     std::string targetPath, const mode_t* bits) {
    common::Status entered = enter(std::move(sourceDirectory), std::move(sourcePath), std::move(targetDirectory),
                                   std::move(targetPath), bits != nullptr, bits != nullptr ? *bits : 0);
    if (!entered) return entered;
    while (!stack_.empty()) {
      Level& level = stack_.back();
      if (level.next == level.entries.size()) {
        // Its own bits come once its entries are in, so that a read-only
        // source directory still receives them.
        if (level.giveBits) {
          common::Status moded = changeMode(level.target.get(), level.targetPath, level.bits);
          if (!moded) return moded;
        }
        stack_.pop_back();
        continue;
      }
      const Listed& entry = level.entries[level.next++];
      common::Status copied = copyEntry(level, entry);
      if (!copied) return copied;
    }
    return {};
  }

 private:
  struct Level {
    common::UniqueFd source;
    common::UniqueFd target;
    std::string sourcePath;
    std::string targetPath;
    std::vector<Listed> entries;
    std::size_t next = 0;
    bool giveBits = false;
    mode_t bits = 0;
  };

  common::Status copyEntry(Level& level, const Listed& entry) {
    const std::string from = joinPath(level.sourcePath, entry.name);
    if (beforeEntry_) beforeEntry_(from);
    auto type = typeOf(level.source.get(), entry, from);
    if (!type) return std::move(type).error();
    if (*type == S_IFREG) {
      return copyFileAt(level.source.get(), entry.name.c_str(), from, level.target.get(), entry.name.c_str(),
                        joinPath(level.targetPath, entry.name), nullptr, SourceLinks::refuse);
    }
    if (*type != S_IFDIR) return unhandledType(from, *type);

    auto sourceDirectory = openDirectoryAt(level.source.get(), entry.name.c_str(), from);
    if (!sourceDirectory) return std::move(sourceDirectory).error();
    struct stat status {};
    if (::fstat(sourceDirectory->get(), &status) != 0) return common::Error::fromErrno(errno, "stat " + from);
    std::string to = joinPath(level.targetPath, entry.name);
    if (::mkdirat(level.target.get(), entry.name.c_str(), 0700) != 0 && errno != EEXIST) {
      return common::Error::fromErrno(errno, "mkdir " + to);
    }
    // An existing link of that name is not followed: it would take the copy
    // out of the target.
    auto targetDirectory = openDirectoryAt(level.target.get(), entry.name.c_str(), to);
    if (!targetDirectory) return std::move(targetDirectory).error();
    // Filled while open to its owner only (and whom the source lets in).
    if (common::Status narrowed = narrowOwnDirectory(targetDirectory->get(), to, status.st_mode); !narrowed) {
      return narrowed;
    }
    return enter(std::move(sourceDirectory).value(), from, std::move(targetDirectory).value(), std::move(to), true,
                 status.st_mode & kPermissionBits);
  }

  common::Status enter(common::UniqueFd source, std::string sourcePath, common::UniqueFd target, std::string targetPath,
                       bool giveBits, mode_t bits) {
    // A directory moved into the render output while the copy runs is still
    // never the target or above it.
    struct stat status {};
    if (::fstat(source.get(), &status) != 0) return common::Error::fromErrno(errno, "stat " + sourcePath);
    if (holdsDirectory(targetChain_, status)) return overlap(source_, target_);
    auto entries = listOpenDirectory(source.get(), sourcePath);
    if (!entries) return std::move(entries).error();
    stack_.push_back(Level{std::move(source), std::move(target), std::move(sourcePath), std::move(targetPath),
                           std::move(entries).value(), 0, giveBits, bits});
    return {};
  }

  const std::vector<DirectoryId> targetChain_;
  const std::string& source_;
  const std::string& target_;
  const BeforeEntry& beforeEntry_;
  std::vector<Level> stack_;
};

// Opens the directory `path` itself: a link there is refused when `follow`
// is false.
common::Result<common::UniqueFd> openDirectory(const std::string& path, bool follow) {
  common::UniqueFd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (!directory.valid()) return common::Error::fromErrno(errno, "open " + path);
  return directory;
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

common::Result<OutputCopy> OutputCopy::prepare(const std::string& source, const std::string& target) {
  // A target or source that cannot be had fails the copy where it begins,
  // as it always did; only the overlap check, which needs both, comes first.
  const auto deferred = [](common::Error error) {
    OutputCopy copy;
    copy.deferred_ = std::move(error);
    return copy;
  };
  struct stat status {};
  if (::lstat(target.c_str(), &status) != 0) return deferred(common::Error::fromErrno(errno, "lstat " + target));
  if (!S_ISDIR(status.st_mode)) return deferred(common::Error("output " + target + ": not a directory"));
  auto targetDirectory = openDirectory(target, false);
  if (!targetDirectory) return deferred(std::move(targetDirectory).error());
  // The render output directory itself may be reached through a link.
  auto sourceDirectory = openDirectory(source, true);
  if (!sourceDirectory) return deferred(std::move(sourceDirectory).error());
  return prepareOpen(std::move(sourceDirectory).value(), source, std::move(targetDirectory).value(), target,
                     std::nullopt);
}

common::Result<OutputCopy> OutputCopy::prepareOpen(common::UniqueFd source, std::string sourcePath,
                                                   common::UniqueFd target, std::string targetPath,
                                                   std::optional<mode_t> bits) {
  auto chain = selfAndAncestors(target.get(), targetPath);
  if (!chain) return std::move(chain).error();
  common::Status apart = refuseOverlap(source.get(), sourcePath, *chain, targetPath);
  if (!apart) return std::move(apart).error();
  OutputCopy copy;
  copy.source_ = std::move(source);
  copy.target_ = std::move(target);
  copy.sourcePath_ = std::move(sourcePath);
  copy.targetPath_ = std::move(targetPath);
  copy.targetChain_ = std::move(chain).value();
  copy.bits_ = bits;
  return copy;
}

common::Status OutputCopy::run(const BeforeEntry& beforeEntry) && {
  if (deferred_) return std::move(*deferred_);
  TreeCopy copy(std::move(targetChain_), sourcePath_, targetPath_, beforeEntry);
  return copy.run(std::move(source_), sourcePath_, std::move(target_), targetPath_, bits_ ? &*bits_ : nullptr);
}

common::Status copyOutput(const std::string& source, const std::string& target, const BeforeEntry& beforeEntry) {
  auto copy = OutputCopy::prepare(source, target);
  if (!copy) return std::move(copy).error();
  return std::move(copy).value().run(beforeEntry);
}

common::Status copyDir(const std::string& source, const struct stat& status, const std::string& target) {
  auto sourceDirectory = openDirectory(source, false);
  if (!sourceDirectory) return std::move(sourceDirectory).error();
  if (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) {
    return common::Error::fromErrno(errno, "mkdir " + target);
  }
  auto targetDirectory = openDirectory(target, false);
  if (!targetDirectory) return std::move(targetDirectory).error();
  if (common::Status narrowed = narrowOwnDirectory(targetDirectory->get(), target, status.st_mode); !narrowed) {
    return narrowed;
  }
  auto copy = OutputCopy::prepareOpen(std::move(sourceDirectory).value(), source, std::move(targetDirectory).value(),
                                      target, status.st_mode & kPermissionBits);
  if (!copy) return std::move(copy).error();
  return std::move(copy).value().run();
}

common::Status copyDirEntries(const std::string& source, const std::string& target) {
  auto sourceDirectory = openDirectory(source, true);
  if (!sourceDirectory) return std::move(sourceDirectory).error();
  auto targetDirectory = openDirectory(target, false);
  if (!targetDirectory) return std::move(targetDirectory).error();
  auto copy = OutputCopy::prepareOpen(std::move(sourceDirectory).value(), source, std::move(targetDirectory).value(),
                                      target, std::nullopt);
  if (!copy) return std::move(copy).error();
  return std::move(copy).value().run();
}

common::Status copyFile(const std::string& source, const struct stat& status, const std::string& target,
                        SourceLinks links) {
  const mode_t bits = status.st_mode;
  return copyFileAt(AT_FDCWD, source.c_str(), source, AT_FDCWD, target.c_str(), target, &bits, links);
}

common::Status touchFile(const std::string& name) {
  auto file = createTruncated(name);
  if (!file) return std::move(file).error();
  return closeChecked(*file, name);
}

}  // namespace pendrel
