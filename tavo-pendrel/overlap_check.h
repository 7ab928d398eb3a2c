#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/error.h"

namespace pendrel {

// A directory by device and inode: what it is, however it is named.
struct DirectoryId {
  dev_t device;
  ino_t inode;
  bool operator==(const DirectoryId&) const = default;
};

inline DirectoryId idOf(const struct stat& status) { return DirectoryId{status.st_dev, status.st_ino}; }

// The open directory `directory` and every directory above it, walked up
// through "..", so that the names it was reached by play no part. `path`
// names it in messages.
common::Result<std::vector<DirectoryId>> selfAndAncestors(int directory, const std::string& path);

// Whether `chain` holds the directory `status` describes.
bool holdsDirectory(const std::vector<DirectoryId>& chain, const struct stat& status);

// "output TARGET: overlaps the render output directory SOURCE".
common::Error overlap(const std::string& source, const std::string& target);

// Refuses a render output, open at `sourceRoot`, that holds at any depth one
// of the directories of `targetChain` (the target and those above it): the
// copy would then write into what it is still reading, without end. Every
// directory of the output is read, so a target reached through a bind mount
// of a directory inside it is found too. A directory that cannot be opened
// or read, for whatever reason (too many open files included), fails the
// check rather than being passed over: "output TARGET: cannot check it
// against the render output directory SOURCE: CAUSE".
common::Status refuseOverlap(int sourceRoot, const std::string& source, const std::vector<DirectoryId>& targetChain,
                             const std::string& target);

}  // namespace pendrel
