/*
 * Finds out whether copying a render output directory into a target would write into the tree
 * still being read. selfAndAncestors records the device and inode of an open directory and of each
 * directory reached through repeated "..", up to the root. refuseOverlap then walks every
 * subdirectory of the source depth first and fails at the first one that matches an entry of that
 * chain. The walk keeps one open descriptor per level on an explicit stack and opens each child
 * relative to its parent, so no name is resolved again from the top.
 */
#include "tavo-pendrel/overlap_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/unique_fd.h"
#include "tavo-pendrel/open_directory.h"

namespace pendrel {

// The root is recognized by ".." having the same identity as the directory itself. current keeps
// the parent's descriptor open while at refers to it, and the caller's descriptor is never closed
// here.
common::Result<std::vector<DirectoryId>> selfAndAncestors(int directory, const std::string& path) {
  std::vector<DirectoryId> chain;
  struct stat here {};
  if (::fstat(directory, &here) != 0) return common::Error::fromErrno(errno, "stat " + path);
  common::UniqueFd current;
  int at = directory;
  for (;;) {
    chain.push_back(idOf(here));
    // O_PATH is enough here: the descriptor is only used for fstat and for opening the next "..".
    common::UniqueFd parent(::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Only a directory that this user may not search stops the walk here
    // (its name led through every ancestor above it), and nothing can be
    // copied into it anyway.
    if (!parent.valid()) {
      if (errno == EACCES) return chain;
      return common::Error::fromErrno(errno, "open " + path + "/..");
    }
    struct stat above {};
    if (::fstat(parent.get(), &above) != 0) return common::Error::fromErrno(errno, "stat " + path + "/..");
    if (idOf(above) == idOf(here)) return chain;  // the root
    // Moving parent into current closes the level before it, so only the current level and the one
    // being opened are held at once.
    current = std::move(parent);
    at = current.get();
    here = above;
  }
}

bool holdsDirectory(const std::vector<DirectoryId>& chain, const struct stat& status) {
  return std::find(chain.begin(), chain.end(), idOf(status)) != chain.end();
}

common::Error overlap(const std::string& source, const std::string& target) {
  return common::Error("output " + target + ": overlaps the render output directory " + source);
}

common::Status refuseOverlap(int sourceRoot, const std::string& source, const std::vector<DirectoryId>& targetChain,
                             const std::string& target) {
  // Wraps any failure to open, stat or list a directory, so the check fails instead of passing
  // over that part of the tree.
  const auto unchecked = [&](common::Error cause) {
    return common::Error::wrap("output " + target + ": cannot check it against the render output directory " +
                                   source + ": ",
                               std::move(cause));
  };
  // One open directory of the walk: the names of its possible subdirectories, listed once on
  // entry, and next, the index of the one to visit.
  struct Level {
    common::UniqueFd directory;
    std::string path;
    std::vector<std::string> subdirectories;
    std::size_t next = 0;
  };
  std::vector<Level> stack;
  // A directory is checked against the chain before it is listed, so the walk stops at the first
  // directory that is the target or above it. Entries of unknown type are kept as candidates;
  // opening them decides.
  const auto enter = [&](common::UniqueFd directory, std::string path) -> common::Status {
    struct stat status {};
    if (::fstat(directory.get(), &status) != 0) return unchecked(common::Error::fromErrno(errno, "stat " + path));
    if (holdsDirectory(targetChain, status)) return overlap(source, target);
    auto listed = listOpenDirectory(directory.get(), path);
    if (!listed) return unchecked(std::move(listed).error());
    Level level{std::move(directory), std::move(path), {}, 0};
    for (const Listed& entry : *listed) {
      if (entry.type == DT_DIR || entry.type == DT_UNKNOWN) level.subdirectories.push_back(entry.name);
    }
    stack.push_back(std::move(level));
    return {};
  };
  // A new descriptor for the source, so the walk neither moves nor closes the caller's sourceRoot.
  common::UniqueFd root(::openat(sourceRoot, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return unchecked(common::Error::fromErrno(errno, "open " + source));
  common::Status entered = enter(std::move(root), source);
  if (!entered) return entered;
  while (!stack.empty()) {
    // level and name refer into stack and are not used once enter runs, as its push_back may move
    // the stack's elements.
    Level& level = stack.back();
    if (level.next == level.subdirectories.size()) {
      stack.pop_back();
      continue;
    }
    const std::string& name = level.subdirectories[level.next++];
    std::string path = joinPath(level.path, name);
    // O_NOFOLLOW keeps a link from leading the walk outside the source or round in a loop.
    common::UniqueFd child(
        ::openat(level.directory.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.valid()) {
      // No directory (any more): an entry of unknown type that is none, or
      // a link swapped in, which the copy refuses in its turn.
      if (errno == ENOTDIR || errno == ELOOP) continue;
      return unchecked(common::Error::fromErrno(errno, "open " + path));
    }
    entered = enter(std::move(child), std::move(path));
    if (!entered) return entered;
  }
  // Every directory was entered and none matched the chain.
  return {};
}

}  // namespace pendrel
