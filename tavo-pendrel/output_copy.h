#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"
#include "tavo-pendrel/overlap_check.h"

namespace pendrel {

// One entry of a directory listing, typed by the entry itself: a symbolic
// link is a link, never what it points to.
struct DirEntry {
  std::string name;
  struct stat status;
};

// The entries of `directory` (without "." and ".."), sorted by name in byte
// order. `followLink` says whether `directory` itself may be a symbolic link.
common::Result<std::vector<DirEntry>> listDirectory(const std::string& directory, bool followLink = true);

// The type letters of a mode followed by nine dashes, as in "cannot handle
// file %s of type %s": L link, p named pipe, S socket, D device, Dc character
// device, ? anything else; "d" and "" for directories and regular files.
std::string modeString(mode_t mode);

// Called with the source path of each entry of a copy just before the copy
// opens it; lets a test change the tree between the steps of a copy.
using BeforeEntry = std::function<void(const std::string& sourcePath)>;

// Copies the entries of the directory `source` into the existing directory
// `target`. A target that is missing or is not a directory (a link to one
// included) is an error, and so is one that is any directory of the render
// output or lies inside one, however either is reached (links, dots, bind
// mounts), found before anything is written; the target is never created.
// Both trees are walked through directory descriptors, each opened once
// from its parent without following a link, so an entry swapped for a link
// during the copy is refused as a link ("cannot handle file %s of type
// L---------"), and one moved away is copied from where it went: nothing is
// ever copied from, or into, another place than the two trees.
common::Status copyOutput(const std::string& source, const std::string& target, const BeforeEntry& beforeEntry = {});

// copyOutput in two steps, so that a target within the render output is
// refused before anything else is written: prepare opens both trees and
// makes the overlap check, run then copies. A target that is missing or no
// directory, or a tree that does not open, is an error of run, where the
// copy begins.
class OutputCopy {
 public:
  static common::Result<OutputCopy> prepare(const std::string& source, const std::string& target);
  common::Status run(const BeforeEntry& beforeEntry = {}) &&;

  OutputCopy(OutputCopy&&) = default;
  OutputCopy& operator=(OutputCopy&&) = default;

 private:
  friend common::Status copyDir(const std::string& source, const struct stat& status, const std::string& target);
  friend common::Status copyDirEntries(const std::string& source, const std::string& target);

  OutputCopy() = default;
  // `bits`, when given, for the target once its entries are in.
  static common::Result<OutputCopy> prepareOpen(common::UniqueFd source, std::string sourcePath,
                                                common::UniqueFd target, std::string targetPath,
                                                std::optional<mode_t> bits);

  common::UniqueFd source_;
  common::UniqueFd target_;
  std::string sourcePath_;
  std::string targetPath_;
  std::vector<DirectoryId> targetChain_;
  std::optional<mode_t> bits_;
  std::optional<common::Error> deferred_;
};

// Creates `target` (0700 less the umask; an existing directory is used, a
// link is not followed), copies `source`'s entries into it and then gives it
// the permission bits, set-id and sticky bits of `status`. `source` must not
// be a link.
common::Status copyDir(const std::string& source, const struct stat& status, const std::string& target);

// Copies each entry of `source` into `target`, in name order: directories
// and regular files; anything else fails the copy, which stops at the first failure.
common::Status copyDirEntries(const std::string& source, const std::string& target);

// Whether copyFile may open a source that is a symbolic link.
enum class SourceLinks { refuse, follow };

// Copies the regular file `source` to `target` (created or truncated; a link
// at `target` is followed), giving the target the permission bits, set-id and
// sticky bits of `status` once its bytes are written. Until then the target
// is never open to more users than `status` allows; a target of another
// owner keeps the bits the kernel lets it keep, and one that would have to
// be narrowed first is refused untouched, as is the source itself under
// another name (a hard link). The source must still
// be a regular file when opened; with SourceLinks::refuse a link swapped in
// after the caller looked at the entry is not followed.
common::Status copyFile(const std::string& source, const struct stat& status, const std::string& target,
                        SourceLinks links = SourceLinks::refuse);

// Creates `name` empty, truncating it if it exists (0666 less the umask).
common::Status touchFile(const std::string& name);

}  // namespace pendrel
